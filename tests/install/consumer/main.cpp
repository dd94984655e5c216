// Writes a one-member archive with the archive writer and reads the member
// back with TQXInstCompress::ExpandFile. Exit code 0 when the bytes match.
#include <cstdio>
#include <string>
#include <vector>

#include <qxinst/qxinst.h>

int main(int argc, char** argv) {
  // The archive path comes from the first argument, or defaults to consumer.qxa in the working
  // directory.
  const std::string path = argc > 1 ? argv[1] : "consumer.qxa";
  std::string text;
  for (int i = 0; i < 200; ++i) text += "a line of text for the archive, number " + std::to_string(i) + "\n";
  const std::vector<uint8_t> data(text.begin(), text.end());
  const auto size = static_cast<int32_t>(data.size());
  try {
    {
      // The inner block ends the component's and archive stream's lifetimes before ExpandFile
      // opens the same path below.
      qx::TQXInstCompress component;
      qx::TFileStream archive(path, qx::FileMode::CreateExclusive);
      qx::TArchiveHeader header;
      component.MakeArchiveHeader(header, "LH5", qx::caMulti, size);
      qx::WriteArchiveHeader(archive, header);
      qx::TMemoryStream source(data);
      qx::AppendMember(archive, {"docs\\lines.txt", &source, size}, qx::kMethodLh5, 0);
    }
    qx::TQXInstCompress component;
    qx::TMemoryStream expanded;
    component.ExpandFile(path, expanded, "docs\\lines.txt");
    if (expanded.Data() != data) {
      std::fprintf(stderr, "consumer: the member read back differs\n");
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "consumer: %s\n", error.what());
    return 1;
  }
  std::printf("consumer: %d bytes written and read back\n", size);
  return 0;
}
