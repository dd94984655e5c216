// The public interface of the qxinst library in one include: streams, the
// compression component with ExtractArchiveMember, the member walk, the
// archive writer and the payload archives of a setup file.
#pragma once

#include "archive/archive_format.h"
#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "archive/setup_payload.h"
#include "codec/codec_settings.h"
#include "codec/errors.h"
#include "codec/method.h"
#include "platform/component.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
