#include <cstdio>

#include "common/display_name.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

TProgress::TProgress(bool enabled, int64_t totalBytes) : enabled_(enabled), total_(totalBytes) {}

TProgress::~TProgress() { Clear(); }

void TProgress::BeginMember(const std::string& name, int64_t bytes) {
  name_ = tools::DisplayName(name);
  memberBytes_ = bytes;
  lastPermille_ = -1;
  Draw(done_);
}

void TProgress::EndMember() {
  done_ += memberBytes_;
  memberBytes_ = 0;
  Draw(done_);
}

TShowProgressEvent TProgress::Handler() {
  if (!enabled_) return {};
  return [this](int32_t& PercentageDone) {
    const int32_t percent = PercentageDone < 0 ? 0 : PercentageDone > 100 ? 100 : PercentageDone;
    Draw(done_ + memberBytes_ * percent / 100);
  };
}

void TProgress::Clear() {
  if (!visible_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  visible_ = false;
  lastPermille_ = -1;
}

void TProgress::Draw(int64_t done) {
  if (!enabled_) return;
  const int permille = total_ > 0 ? static_cast<int>(done * 1000 / total_) : 1000;
  if (permille == lastPermille_ && visible_) return;
  lastPermille_ = permille;
  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  const int filled = permille * kWidth / 1000;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  // Long names keep their end, which says the most.
  std::string name = name_;
  if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
  std::fprintf(stderr, "\r\033[K[%s] %3d%%  %s", bar, permille / 10, name.c_str());
  std::fflush(stderr);
  visible_ = true;
}

}  // namespace qx::qxarc
