#include <algorithm>
#include <cstdio>
#include <string>

#include "common/display_name.h"
#include "common/tool_files.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace {

// A redraw costs a write to the terminal; a tenth of a second between two is
// smooth enough to watch.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The last `width` bytes of a name behind "...", cut at a character boundary
// of UTF-8 text; long names keep their end, which says the most.
std::string FitName(const std::string& name, size_t width) {
  if (name.size() <= width) return name;
  if (width <= 3) return std::string(width, '.');
  size_t from = name.size() - (width - 3);
  while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
  return "..." + name.substr(from);
}

}  // namespace

TProgress::TProgress(bool enabled, int64_t totalBytes)
    : enabled_(enabled), total_(totalBytes), columns_(enabled ? tools::TerminalColumns() : 80) {}

TProgress::~TProgress() { Clear(); }

void TProgress::BeginMember(const std::string& name, int64_t bytes) {
  name_ = tools::DisplayName(name);
  memberBytes_ = bytes;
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
}

void TProgress::Draw(int64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  const int permille = total_ > 0 ? static_cast<int>(done * 1000 / total_) : 1000;
  if (visible_ && permille == lastPermille_ && name_ == shownName_) return;
  lastPermille_ = permille;
  shownName_ = name_;
  lastDraw_ = now;
  drawn_ = true;

  // "[####....] 42%  name", one column short of the width so that the
  // terminal never wraps: the bar takes a third of what is left, between
  // 10 and 30 columns, and the name the rest.
  const int usable = columns_ - 1;
  constexpr int kFixed = 9;  // "[", "] ", "100%", "  "
  const int barWidth = usable - kFixed < 10 ? 0 : std::min(30, std::max(10, (usable - kFixed) / 3));
  std::string line;
  if (barWidth > 0) {
    const int filled = permille * barWidth / 1000;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on one
    // concatenated expression at -O3.
    line.assign(1, '[');
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(barWidth - filled), '.');
    line.append("] ");
  }
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", permille / 10);
  line += percent;
  const int nameWidth = usable - static_cast<int>(line.size()) - 2;
  if (nameWidth > 0 && !name_.empty()) line += "  " + FitName(name_, static_cast<size_t>(nameWidth));
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  visible_ = true;
}

}  // namespace qx::qxarc
