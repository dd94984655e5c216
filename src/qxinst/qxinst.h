// The public interface of the qxinst library in one include: streams, the
// compression component with ExtractArchiveMember, the member walk, the
// archive writer, the payload archives of a setup file, and what an
// installer needs to write members safely (paths that stay inside the
// target, files written completely or not at all, their times), and the
// settings, installation record and upgrade plan of a stock setup.
#pragma once

#include "archive/archive_format.h"
#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "archive/setup_payload.h"
#include "codec/codec_settings.h"
#include "codec/errors.h"
#include "codec/method.h"
#include "installer/file_io.h"
#include "installer/member_names.h"
#include "installer/member_path.h"
#include "installer/setup_package.h"
#include "platform/component.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
