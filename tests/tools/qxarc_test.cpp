// End-to-end tests of the archive tool: the built qxarc is run as a user runs
// it, and its files, output and exit codes are checked.
#ifdef QX_QXARC_PATH

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "platform/stream.h"
#include "qxarc/pe_resources.h"
#include "support/test_util.h"
#include "tools/pe_fixture.h"

// AddressSanitizer and ThreadSanitizer reserve address space by the
// terabyte: limits on it cannot run under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_TEST_SANITIZED 1
#endif
#endif

namespace qx {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test::ShellQuote;

extern "C" char** environ;

const fs::path kQxarc = QX_QXARC_PATH;

// prefix followed by n in decimal. Built by appending: GCC 12 at -O3 warns
// falsely (-Wrestrict) on a string literal + a temporary std::string.
std::string Numbered(const char* prefix, int n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

void WriteFile(const fs::path& path, const Bytes& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

void WriteText(const fs::path& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path& path) {
  const Bytes data = ReadFile(path);
  return std::string(data.begin(), data.end());
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  return data;
}

Bytes TextBytes(size_t size) {
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again. ";
  Bytes data;
  for (size_t i = 0; data.size() < size; ++i) {
    const std::string piece = line + std::to_string(i % 97) + "\n";
    data.insert(data.end(), piece.begin(), piece.end());
  }
  data.resize(size);
  return data;
}

// Bytes from 16 letters: compressible enough to stay LZH, slow to pack.
Bytes LetterBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>('a' + random() % 16);
  return data;
}

// Every regular file below root with its content, by relative path.
std::map<std::string, Bytes> Tree(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
  }
  return files;
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

class QxarcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qxarc-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_ / "locked.txt", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  fs::path operator/(const std::string& name) const { return dir_ / name; }

  // Runs a program with the arguments (and environment assignments placed
  // before it), in cwd when given.
  Result RunProgram(const fs::path& program, const std::vector<std::string>& args, const std::string& prefix = {},
                    const fs::path& cwd = {}, const fs::path& input = {}) {
    // Appended piece by piece (see Numbered).
    std::string command;
    const auto append = [&command](const char* before, const std::string& word) {
      command += before;
      command += ShellQuote(word);
    };
    if (!cwd.empty()) {
      append("cd ", cwd.string());
      command += " && ";
    }
    command += prefix;
    append("", program.string());
    for (const auto& arg : args) append(" ", arg);
    if (!input.empty()) append(" <", input.string());
    const fs::path out = dir_ / ".stdout";
    const fs::path err = dir_ / ".stderr";
    append(" >", out.string());
    append(" 2>", err.string());
    const int status = std::system(command.c_str());
    Result result;
    result.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(out);
    result.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return result;
  }
  Result Run(const std::vector<std::string>& args, const fs::path& input = {}) {
    return RunProgram(kQxarc, args, {}, {}, input);
  }
  // Runs qxarc with its address space limited to mib MiB (env: assignments
  // placed before it). Thread stacks of 1 MiB and one malloc arena make the
  // limit count what the program holds rather than space reserved ahead; the
  // C locale maps no locale archive.
  Result RunWithin(int mib, const std::vector<std::string>& args, const std::string& env = {}) {
    return RunProgram(kQxarc, args,
                      "ulimit -s 1024 && ulimit -v " + std::to_string(mib * 1024) +
                          " && MALLOC_ARENA_MAX=1 LC_ALL=C " + env);
  }

  // A tree with the cases that matter: nested directories, names with
  // spaces, empty files, compressible text and incompressible noise.
  fs::path MakeSampleTree() {
    const fs::path src = dir_ / "src";
    WriteText(src / "readme.txt", "hello, archive\n");
    WriteFile(src / "empty first.txt", {});
    WriteFile(src / "docs" / "text with spaces.txt", TextBytes(100000));
    WriteFile(src / "docs" / "deep" / "deeper" / "noise.bin", RandomBytes(20000, 7));
    WriteFile(src / "docs" / "deep" / "zero.dat", {});
    WriteFile(src / "z last.txt", TextBytes(9000));
    return src;
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
  const char* method;
  const char* key;  // nullptr: no key
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.method << " key " << (c.key ? c.key : "none"); }

class QxarcRoundTripTest : public QxarcTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(QxarcRoundTripTest, CreateListTestExtractGivesBackTheTree) {
  const RoundTripCase& c = GetParam();
  const fs::path src = MakeSampleTree();
  const std::string archive = (*this / "a.qxa").string();
  std::vector<std::string> create = {"create", "-m", c.method, "-C", src.string(), archive, "."};
  std::vector<std::string> keyArgs;
  if (c.key != nullptr) keyArgs = {"-k", c.key};
  create.insert(create.begin() + 1, keyArgs.begin(), keyArgs.end());
  Result r = Run(create);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // stderr is no terminal: no progress bar

  r = Run({"list", archive});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"readme.txt", "docs\\text with spaces.txt", "docs\\deep\\deeper\\noise.bin",
                           "empty first.txt", "docs\\deep\\zero.dat"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("6 members"), std::string::npos) << r.out;
  // Noise does not compress and is stored; text compresses with the method.
  const size_t noiseRow = r.out.rfind('\n', r.out.find("noise.bin")) + 1;
  EXPECT_EQ(r.out.substr(noiseRow, 3), "NON") << r.out;
  const size_t textRow = r.out.rfind('\n', r.out.find("text with spaces")) + 1;
  EXPECT_EQ(r.out.substr(textRow, 3), c.method) << r.out;
  const bool locked = c.key != nullptr && std::string(c.method) != "NON";
  EXPECT_EQ(r.out.find(" yes ") != std::string::npos, locked) << r.out;

  std::vector<std::string> test = {"test", archive};
  test.insert(test.begin() + 1, keyArgs.begin(), keyArgs.end());
  r = Run(test);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("6 members OK"), std::string::npos) << r.out;

  std::vector<std::string> extract = {"extract", "-C", (*this / "out").string(), archive};
  extract.insert(extract.begin() + 1, keyArgs.begin(), keyArgs.end());
  r = Run(extract);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tree(*this / "out"), Tree(src));
}

INSTANTIATE_TEST_SUITE_P(Methods, QxarcRoundTripTest,
                         ::testing::Values(RoundTripCase{"NON", nullptr}, RoundTripCase{"LH5", nullptr},
                                           RoundTripCase{"LZH", nullptr}, RoundTripCase{"NON", "12345"},
                                           RoundTripCase{"LH5", "0x7F00FF01"}, RoundTripCase{"LZH", "-99"},
                                           RoundTripCase{"LH5", "0xFFFFFFFF"}),
                         [](const auto& test) {
                           std::string name = test.param.method;
                           if (test.param.key != nullptr) name += "_Key" + std::to_string(test.index);
                           return name;
                         });

TEST_F(QxarcTest, ExtractNamedMembersMatchesNamesAsTheReaderDoes) {
  const fs::path src = MakeSampleTree();
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-C", src.string(), archive, "docs", "readme.txt"}).code, 0);
  // Either separator, ASCII case folded.
  const Result r = Run({"extract", "-C", (*this / "out").string(), archive, "DOCS/Text With Spaces.TXT", "nothing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no member named \"nothing\""), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(*this / "out" / "docs" / "text with spaces.txt"), TextBytes(100000));
  EXPECT_FALSE(fs::exists(*this / "out" / "readme.txt"));
}

TEST_F(QxarcTest, EmptyFilesGoFirstAndArchivesOfNothingButEmptyFilesAreRefused) {
  WriteFile(*this / "src" / "a.txt", TextBytes(10));
  WriteFile(*this / "src" / "b.txt", {});
  fs::create_directories(*this / "src" / "empty dir");
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-C", (*this / "src").string(), archive, "."}).code, 0);
  const std::string listing = Run({"list", archive}).out;
  EXPECT_LT(listing.find("b.txt"), listing.find("a.txt")) << listing;
  EXPECT_EQ(listing.find("empty dir"), std::string::npos) << listing;

  fs::remove(*this / "src" / "a.txt");
  Result r = Run({"create", "-C", (*this / "src").string(), (*this / "b.qxa").string(), "."});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("only empty files"), std::string::npos) << r.err;
  fs::remove(*this / "src" / "b.txt");
  r = Run({"create", "-C", (*this / "src").string(), (*this / "b.qxa").string(), "."});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("nothing to archive"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*this / "b.qxa"));
}

// Short options combine as getopt has them; long options take "=VALUE" or
// the next word.
TEST_F(QxarcTest, OptionsCombineAsGetoptHasThem) {
  WriteFile(*this / "src" / "a.txt", TextBytes(20000));
  const std::string src = (*this / "src").string();
  const std::string archive = (*this / "a.qxa").string();
  struct Case {
    std::vector<std::string> options;  // before ARCHIVE a.txt
    const char* method;                // as listed
    bool locked;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {{"-qmLZH", "-C", src}, "LZH", false, true},
      {{"-qm", "LZH", "-C" + src}, "LZH", false, true},
      {{"-mNON", "-qC", src}, "NON", false, true},
      {{"-k99", "-qC" + src}, "LH5", true, true},
      {{"-qk", "-42", "--directory", src}, "LH5", true, true},
      {{"--method=lzh", "--key=0x10", "--directory=" + src}, "LZH", true, false},
      {{"-C", src, "-m", "LH5"}, "LH5", false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& o : c.options) label += o + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {archive, "a.txt"});
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // A member line names method and ratio with a label.
    if (c.quiet) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.rfind(std::string("  ") + c.method + "  ratio ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("%  a.txt\n"), std::string::npos) << r.out;
    }
    r = Run({"list", archive});
    const size_t row = r.out.rfind('\n', r.out.find("a.txt")) + 1;
    EXPECT_EQ(r.out.substr(row, 3), c.method) << r.out;
    EXPECT_EQ(r.out.find(" yes ") != std::string::npos, c.locked) << r.out;
  }

  // Flags together, and the value glued to the last option of a group.
  const fs::path out = *this / "out";
  WriteText(out / "a.txt", "old\n");
  Result r = Run({"extract", "-fqC" + out.string(), archive});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(out / "a.txt"), TextBytes(20000));
  r = Run({"test", "-qk0x10", archive});
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  const std::vector<std::pair<std::vector<std::string>, const char*>> bad = {
      {{"extract", "-qx", archive}, "unknown option \"-x\" in \"-qx\""},
      {{"extract", "-qC"}, "option \"-C\" needs a value"},
      {{"test", "-qf", archive}, "option \"-f\" does not apply to test"},
      {{"test", "--quiet=yes", archive}, "takes no value"},
  };
  for (const auto& [args, message] : bad) {
    r = Run(args);
    EXPECT_EQ(r.code, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// The progress bar, seen on a pseudo-terminal made by script(1): it fits the
// width (the terminal's, else COLUMNS, else 80), is redrawn at most about
// ten times a second and names the member as the member lines do.
TEST_F(QxarcTest, TheProgressBarFitsTheTerminalAndRedrawsRarely) {
  if (std::system("script --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  std::mt19937 random(5);
  Bytes big(8u << 20);
  for (auto& b : big) b = static_cast<uint8_t>("abcdefgh \n"[random() % 10]);
  WriteFile(*this / "src" / "docs" / "big.txt", big);
  for (int i = 0; i < 300; ++i) WriteText(*this / "src" / "many" / Numbered("f", i), "small\n");
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-q", "-C", (*this / "src").string(), archive, "."}).code, 0);

  struct Case {
    std::string setup;  // shell words before qxarc
    std::string command;
    size_t width;
    const char* name;  // as the member lines show it
  };
  const std::string out = (*this / "out").string();
  const std::vector<Case> cases = {
      {"stty cols 40; env -u COLUMNS", "test " + ShellQuote(archive), 40, "docs\\big.txt"},
      {"stty cols 0; env COLUMNS=55", "test " + ShellQuote(archive), 55, "docs\\big.txt"},
      {"stty cols 0; env -u COLUMNS", "extract -C " + ShellQuote(out) + " " + ShellQuote(archive), 80, "docs/big.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup + " " + c.command);
    fs::remove_all(out);
    const std::string inner = c.setup + " " + ShellQuote(kQxarc.string()) + " " + c.command + " >" +
                              ShellQuote((*this / "lines").string());
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunProgram("script", {"-qec", inner, "/dev/null"}, {}, {}, "/dev/null");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(ReadText(*this / "lines").find(c.name), std::string::npos);
    // Every draw is "\r\033[K" and the bar; a clear is the same with nothing.
    int draws = 0;
    bool named = false;
    for (size_t at = r.out.find("\r\033[K"); at != std::string::npos;) {
      const size_t next = r.out.find("\r", at + 1);
      const std::string drawn = r.out.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
      at = next == std::string::npos ? next : r.out.find("\r\033[K", next);
      if (drawn.empty() || drawn == "\n") continue;
      ++draws;
      EXPECT_LT(drawn.size(), c.width) << drawn;
      if (drawn.find(c.name) != std::string::npos) named = true;
    }
    EXPECT_GE(draws, 1);
    EXPECT_LE(draws, 3 + static_cast<int>(seconds * 10 * 1.5)) << seconds << " s";
    EXPECT_TRUE(named) << r.out;
  }
}

// "create -" writes the archive to standard output, only once it is
// complete; the member lines go to stderr then.
TEST_F(QxarcTest, CreateToStandardOutputWritesOnlyACompleteArchive) {
  const fs::path src = MakeSampleTree();
  const fs::path archive = *this / "a.qxa";
  ASSERT_EQ(Run({"create", "-C", src.string(), archive.string(), "."}).code, 0);
  const Result lines = Run({"create", "-C", src.string(), (*this / "b.qxa").string(), "."});
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const Result r = Run({"create", "-j", jobs, "-C", src.string(), "-", "."});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == ReadFile(archive)) << "not the archive a file gets";
    EXPECT_EQ(r.err, lines.out);  // the member lines, and nothing else
  }
  // Through a pipe into a reader of standard input.
  const std::string listed = (*this / "listed").string();
  const std::string pipeline = ShellQuote(kQxarc.string()) + " create -q -C " + ShellQuote(src.string()) + " - . | " +
                               ShellQuote(kQxarc.string()) + " list - >" + ShellQuote(listed);
  ASSERT_EQ(std::system(pipeline.c_str()), 0);
  EXPECT_EQ(ReadText(listed), Run({"list", archive.string()}).out);

  // A failure, before packing or in the middle of it, writes nothing there.
  struct Case {
    const char* label;
    fs::path directory;
    std::vector<std::string> paths;
    std::string err;
  };
  WriteText(*this / "odd" / "a:b", "x\n");
  std::vector<Case> cases = {
      {"missing file", src, {"readme.txt", "missing.txt"},
       "qxarc: " + (src / "missing.txt").string() + ": No such file or directory\n"},
      {"refused name", *this / "odd", {"."},
       "qxarc: " + (*this / "odd" / "a:b").string() +
           ": refused: the member name \"a:b\" could not be extracted: member name with a drive letter or \":\"\n"
           "qxarc: standard output: not written: 1 file cannot be archived\n"},
  };
  std::error_code ec;
  if (fs::is_regular_file("/proc/version", ec) &&
      fs::file_size("/proc/version", ec) != ReadFile("/proc/version").size()) {
    // Packed last, after the others are in the temporary file.
    fs::create_symlink("/proc/version", src / "zz unstable");
    cases.push_back({"file changed", src, {"."},
                     "qxarc: " + (src / "zz unstable").string() + ": file changed while it was read\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"create", "-q", "-j", "1", "-C", c.directory.string(), "-"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// An archive is no text for a terminal: create - refuses one.
TEST_F(QxarcTest, CreateToStandardOutputRefusesATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  const std::string terminal = ::ptsname(master);
  WriteText(*this / "a.txt", "text\n");
  const std::string command = ShellQuote(kQxarc.string()) + " create -C " + ShellQuote(dir_.string()) + " - a.txt >" +
                              ShellQuote(terminal) + " 2>" + ShellQuote((*this / "err").string());
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(ReadText(*this / "err"),
            "qxarc: standard output: is a terminal; refusing to write an archive there (redirect it or name an "
            "ARCHIVE)\n");
  // Nothing reached the terminal.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char byte;
  EXPECT_EQ(::read(master, &byte, 1), -1);
  ::close(master);
}

// ---------------------------------------------------------------------------
// Raw bodies

TEST_F(QxarcTest, EncodeDecodeRoundTripsAnyFile) {
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}}, {"one", {0x41}}, {"text", TextBytes(70000)}, {"noise", RandomBytes(50000, 3)}};
  for (const char* method : {"LH5", "LZH"}) {
    for (const char* key : {"", "0x1234ABCD"}) {
      for (const auto& [label, data] : inputs) {
        SCOPED_TRACE(std::string(method) + " key=" + key + " " + label);
        WriteFile(*this / "in", data);
        std::vector<std::string> keyArgs;
        if (*key != '\0') keyArgs = {"-k", key};
        std::vector<std::string> encode = {"encode", "-m", method, (*this / "in").string(), (*this / "body").string()};
        encode.insert(encode.begin() + 1, keyArgs.begin(), keyArgs.end());
        Result r = Run(encode);
        ASSERT_EQ(r.code, 0) << r.err;
        // Through standard input and output this time.
        std::vector<std::string> decode = {"decode", "-m", method, "-s", std::to_string(data.size())};
        decode.insert(decode.begin() + 1, keyArgs.begin(), keyArgs.end());
        r = Run(decode, *this / "body");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == data);
      }
    }
  }
}

// A body may end in a match that runs past the size it is decoded to (bodies
// of other LHA programs do); decode writes exactly SIZE bytes all the same.
TEST_F(QxarcTest, DecodeWritesExactlySizeBytes) {
  const std::string text = "abcabcabcabcabcabcabcabcabcabc";  // ends in one long match
  WriteText(*this / "in", text);
  for (const char* method : {"LH5", "LZH"}) {
    ASSERT_EQ(Run({"encode", "-m", method, (*this / "in").string(), (*this / "body").string()}).code, 0);
    for (const size_t size : {text.size(), text.size() - 1, size_t{20}, size_t{4}}) {
      SCOPED_TRACE(std::string(method) + " -s " + std::to_string(size));
      Result r = Run({"decode", "-m", method, "-s", std::to_string(size), (*this / "body").string()});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, text.substr(0, size));
      r = Run({"decode", "-m", method, "-s", std::to_string(size), (*this / "body").string(),
               (*this / "out").string()});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(ReadText(*this / "out"), text.substr(0, size));
    }
  }
}

// A body whose last match runs past its header's size (as bodies of other
// LHA programs may end) is damage for test and extract, not extra bytes.
TEST_F(QxarcTest, AMemberThatExpandsPastItsSizeIsDamaged) {
  const std::string text = "abcabcabcabcabcabcabcabcabcabc";  // ends in one long match
  WriteText(*this / "in", text);
  for (const char* method : {"LH5", "LZH"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Run({"encode", "-m", method, (*this / "in").string(), (*this / "body").string()}).code, 0);
    test::RawMember member{"long.txt", ReadFile(*this / "body")};
    member.Method = std::string(method) == "LH5" ? kMethodLh5 : kMethodLzh;
    member.ExpandedSize = static_cast<int32_t>(text.size() - 1);
    member.Checksum = test::ByteSum(test::ToBytes(text));
    const fs::path archive = *this / "a.qxa";
    WriteFile(archive, test::BuildArchive({{"fine.txt", test::ToBytes("fine")}, member}, method));
    for (const char* jobs : {"1", "3"}) {
      Result r = Run({"test", "-j", jobs, archive.string()});
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.out.find("FAILED  long.txt: "), std::string::npos) << r.out;
      const fs::path out = *this / (std::string("out") + method + jobs);
      r = Run({"extract", "-j", jobs, "-C", out.string(), archive.string()});
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("long.txt"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(out / "long.txt"));
    }
  }
}

// A member of a million bytes without a body: its decoder would read zeros
// past the body's end, and a million zeros add up to its checksum of 0.
TEST_F(QxarcTest, AMemberWhoseBodyEndsBeforeItsDataIsDamaged) {
  const Bytes archive = test::EmptyBodyLh5Archive();
  ASSERT_EQ(archive.size(), 51u);
  WriteFile(*this / "z.qxa", archive);
  const std::string reason = "Damaged archive: the member needs more than its 0 compressed bytes to expand (cut short?)";
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    Result r = Run({"test", "-j", jobs, (*this / "z.qxa").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("FAILED  z.txt: " + reason + "\n"), std::string::npos) << r.out;
    const fs::path out = *this / (std::string("out") + jobs);
    r = Run({"extract", "-j", jobs, "-C", out.string(), (*this / "z.qxa").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("z.qxa: z.txt: " + reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out / "z.txt"));
  }
}

TEST_F(QxarcTest, DecodeOfAWrongBodyFailsAndLeavesNoOutput) {
  WriteFile(*this / "in", TextBytes(30000));
  ASSERT_EQ(Run({"encode", "-m", "LH5", "-k", "777", (*this / "in").string(), (*this / "body").string()}).code, 0);
  const Result r = Run({"decode", "-m", "LH5", "-s", "30000", (*this / "body").string(), (*this / "out").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("qxarc: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(*this / "out"));
}

// ---------------------------------------------------------------------------
// Bad cases

TEST_F(QxarcTest, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"create", "-k", "0", "a.qxa", "x"}, "must not be 0"},
      {{"encode", "-m", "LH5", "-k", "0x0"}, "must not be 0"},
      {{"create", "-k", "4294967296", "a.qxa", "x"}, "invalid key"},
      {{"create", "-m", "RLE", "a.qxa", "x"}, "unknown method"},
      {{"create", "a.qxa"}, "needs an ARCHIVE and at least one PATH"},
      {{"list"}, "needs an ARCHIVE"},
      {{"extract", "-m", "LH5", "a.qxa"}, "does not apply"},
      {{"setup", "a.qxa"}, "needs -o"},
      {{"decode", "-m", "LH5"}, "needs -s"},
      {{"frobnicate"}, "unknown command"},
      {{}, "no command"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Run({"--version"}).out.rfind("qxarc ", 0), 0u);
}

// help COMMAND and COMMAND --help show that command's usage and options
// only; --help the commands.
TEST_F(QxarcTest, HelpShowsOneCommandOrTheOverview) {
  const Result overview = Run({"--help"});
  EXPECT_EQ(overview.code, 0);
  for (const char* command : {"create", "list", "test", "extract", "setup", "encode", "decode"}) {
    EXPECT_NE(overview.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  EXPECT_EQ(overview.out.find("--exclude"), std::string::npos) << "options belong to the commands' help";
  EXPECT_EQ(Run({"help"}).out, overview.out);
  EXPECT_EQ(Run({"help", "--help"}).out, Run({"help", "help"}).out);
  EXPECT_EQ(Run({"help", "help"}).out.rfind("Usage: qxarc help [COMMAND]\n", 0), 0u);

  struct Case {
    const char* command;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  const std::vector<Case> cases = {
      {"create", {"Usage: qxarc create ", "--exclude PATTERN", "--mtime TIME", "obfuscation, not"},
       {"--skip-existing", "--stub", "--size"}},
      {"extract", {"Usage: qxarc extract ", "--skip-existing", "--archive N", "extract into DIR"},
       {"--exclude", "--stub", "--method"}},
      {"setup", {"Usage: qxarc setup ", "--stub-for TARGET", "-o, --output OUTPUT", "say nothing", "--from DIR"},
       {"--key", "--method"}},
      {"list", {"Usage: qxarc list [--codepage CP] ARCHIVE|SETUP", "-h, --help"}, {"--key", "--quiet"}},
      {"decode", {"-s, --size SIZE", "LH5, LZH or RLE"}, {"--directory"}},
  };
  for (const auto& c : cases) {
    const Result help = Run({"help", c.command});
    EXPECT_EQ(help.code, 0) << c.command;
    EXPECT_EQ(Run({c.command, "--help"}).out, help.out) << c.command;
    EXPECT_EQ(Run({c.command, "x", "-h"}).out, help.out) << c.command;
    for (const auto& text : c.shown) EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    for (const auto& text : c.notShown) EXPECT_EQ(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    for (size_t at = 0, end; at < help.out.size(); at = end + 1) {
      end = help.out.find('\n', at);
      EXPECT_LE(end - at, 79u) << help.out.substr(at, end - at);
    }
  }
}

// A word that is no command or option names the nearest one; an unknown
// option is never taken for a command.
TEST_F(QxarcTest, UnknownNamesSuggestTheNearest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"ls"}, "qxarc: unknown command \"ls\" (did you mean 'list'?)\nTry 'qxarc --help' for more information.\n"},
      {{"extarct", "a.qxa"}, "unknown command \"extarct\" (did you mean 'extract'?)"},
      {{"ext"}, "unknown command \"ext\" (did you mean 'extract'?)"},
      {{"help", "lst"}, "unknown command \"lst\" (did you mean 'list'?)"},
      {{"frobnicate"}, "qxarc: unknown command \"frobnicate\"\n"},
      {{"--hlep"}, "qxarc: unknown option \"--hlep\" (did you mean '--help'?)\n"},
      {{"-x"}, "unknown option \"-x\""},
      {{"extract", "--forse", "a.qxa"},
       "qxarc: unknown option \"--forse\" (did you mean '--force'?)\nTry 'qxarc help extract' for more"},
      {{"setup", "--stub-fro", "win32"}, "(did you mean '--stub-for'?)"},
      {{"create", "--metod=LZH", "a.qxa", "x"}, "unknown option \"--metod=LZH\" (did you mean '--method'?)"},
      {{"--versoin"}, "(did you mean '--version'?)"},
      {{"setup", "--stub-for", "win16", "a.qxa"}, "invalid target \"win16\" for --stub-for"},
      {{"setup", "--stub", "s", "--stub-for", "win32", "-o", "o", "a.qxa"}, "--stub and --stub-for exclude"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown command \"-"), std::string::npos) << r.err;
  }
}

TEST_F(QxarcTest, CorruptArchivesGiveTheComponentsMessages) {
  WriteFile(*this / "src" / "a.txt", TextBytes(50000));
  const fs::path archive = *this / "a.qxa";
  ASSERT_EQ(Run({"create", "-C", (*this / "src").string(), archive.string(), "a.txt"}).code, 0);
  const Bytes good = ReadFile(archive);

  Bytes badSignature = good;
  badSignature[0] = 'X';
  WriteFile(archive, badSignature);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", archive.string()}, std::vector<std::string>{"test", archive.string()},
        std::vector<std::string>{"extract", "-C", (*this / "out").string(), archive.string()}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("a.qxa: Can't recognize compressed file header"), std::string::npos) << r.err;
  }

  Bytes badBody = good;
  badBody[badBody.size() - 40] ^= 0x5A;
  WriteFile(archive, badBody);
  Result r = Run({"test", archive.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("FAILED  a.txt: "), std::string::npos) << r.out;
  r = Run({"extract", "-C", (*this / "out").string(), archive.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("a.qxa: a.txt: "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*this / "out" / "a.txt"));  // partial output removed
  EXPECT_TRUE(fs::is_empty(*this / "out"));

  Bytes cut(good.begin(), good.end() - 100);
  WriteFile(archive, cut);
  r = Run({"list", archive.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("runs past the end of the file"), std::string::npos) << r.err;

  WriteFile(archive, Bytes(good.begin(), good.begin() + 10));
  r = Run({"test", archive.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("shorter than an archive header"), std::string::npos) << r.err;
}

TEST_F(QxarcTest, WrongOrMissingKeyIsReported) {
  WriteFile(*this / "src" / "a.txt", TextBytes(20000));
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-k", "99", "-C", (*this / "src").string(), archive, "a.txt"}).code, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"test", "-k", "1234", archive}, std::vector<std::string>{"test", archive}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("FAILED  a.txt: File locked -- valid key required"), std::string::npos) << r.out;
  }
  const Result r = Run({"extract", "-k", "1234", "-C", (*this / "out").string(), archive});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("File locked -- valid key required"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*this / "out" / "a.txt"));
}

// Writes an archive of stored members with the given names, as a hostile
// tool could.
void WriteArchiveWithNames(const fs::path& path, const std::vector<std::string>& names) {
  TQXInstCompress component;
  TMemoryStream archive;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, "NON", caMulti, static_cast<int32_t>(names.size() * 5));
  WriteArchiveHeader(archive, header);
  for (const auto& name : names) {
    TMemoryStream data(Bytes{'e', 'v', 'i', 'l', '\n'});
    AppendMember(archive, {name, &data, 5}, kMethodStored, 0);
  }
  WriteFile(path, archive.Data());
}

TEST_F(QxarcTest, ExtractRefusesNamesThatLeaveTheTarget) {
  const fs::path out = *this / "out";
  fs::create_directories(out);
  fs::create_directories(*this / "elsewhere");
  fs::create_directory_symlink(*this / "elsewhere", out / "link");
  const std::vector<std::string> bad = {"..\\escape.txt", "\\absolute.txt", "/absolute2.txt", "C:\\drive.txt",
                                        "c:relative.txt", "a\\..\\..\\up.txt", "a/../../up2.txt", "link\\x.txt"};
  std::vector<std::string> names = bad;
  names.push_back("fine\\ok.txt");
  WriteArchiveWithNames(*this / "evil.qxa", names);

  const Result r = Run({"extract", "-C", out.string(), (*this / "evil.qxa").string()});
  EXPECT_EQ(r.code, 1);
  for (const auto& name : bad) {
    EXPECT_NE(r.err.find("evil.qxa: " + name + ": refused: "), std::string::npos) << name << "\n" << r.err;
  }
  EXPECT_EQ(ReadText(out / "fine" / "ok.txt"), "evil\n");
  // Nothing landed outside the target.
  EXPECT_TRUE(fs::is_empty(*this / "elsewhere"));
  for (const char* stray : {"escape.txt", "up.txt", "up2.txt", "drive.txt", "relative.txt"}) {
    EXPECT_FALSE(fs::exists(*this / stray)) << stray;
  }
  EXPECT_FALSE(fs::exists("/absolute2.txt"));
}

TEST_F(QxarcTest, ExtractKeepsExistingFilesUnlessForced) {
  WriteText(*this / "src" / "a.txt", "new content\n");
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-C", (*this / "src").string(), archive, "a.txt"}).code, 0);
  WriteText(*this / "out" / "a.txt", "old\n");
  Result r = Run({"extract", "-C", (*this / "out").string(), archive});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("exists; not overwritten (use -f to overwrite)"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(*this / "out" / "a.txt"), "old\n");
  r = Run({"extract", "-f", "-C", (*this / "out").string(), archive});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(*this / "out" / "a.txt"), "new content\n");
}

// -n keeps existing files without a word and extracts the rest.
TEST_F(QxarcTest, ExtractSkipExistingKeepsFilesSilently) {
  WriteText(*this / "src" / "a.txt", "new a\n");
  WriteText(*this / "src" / "b.txt", "new b\n");
  WriteFile(*this / "src" / "c.txt", TextBytes(50000));
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-q", "-C", (*this / "src").string(), archive, "."}).code, 0);
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const fs::path out = *this / (std::string("out") + jobs);
    WriteText(out / "b.txt", "old b\n");
    for (const char* option : {"-n", "--skip-existing"}) {
      const Result r = Run({"extract", option, "-j", jobs, "-C", out.string(), archive});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find("b.txt"), std::string::npos) << r.out;
      EXPECT_EQ(ReadText(out / "b.txt"), "old b\n");
      EXPECT_EQ(ReadText(out / "a.txt"), "new a\n");
      EXPECT_EQ(ReadFile(out / "c.txt"), TextBytes(50000));
    }
  }
  const Result r = Run({"extract", "-n", "-f", archive});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("-f and -n exclude each other"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Verification: a member passes test and extract only when it checks out
// completely.

TEST_F(QxarcTest, MembersThatDoNotCheckOutFailTestAndAreNotExtracted) {
  struct Case {
    const char* label;
    test::RawMember member;
    const char* reason;
  };
  const auto member = [](uint8_t method, std::optional<uint32_t> checksum, std::optional<int32_t> expandedSize) {
    test::RawMember m{"data.bin", test::ToBytes("stored member body")};
    m.Method = method;
    m.Checksum = checksum;
    m.ExpandedSize = expandedSize;
    return m;
  };
  // A stored body whose bytes changed after it was written: the header's
  // byte sum is that of the original.
  test::RawMember flipped = member(kMethodStored, {}, {});
  flipped.Checksum = test::ByteSum(flipped.Body);
  flipped.Body[5] ^= 0x20;
  const std::vector<Case> cases = {
      {"stored byte flipped", flipped, "Bad checksum during expansion -- data may be invalid"},
      {"stored body shorter than its size", member(kMethodStored, {}, 19),
       "Damaged archive: a stored body of 18 bytes for an expanded size of 19"},
      // Neither method can be expanded here: the member would come out
      // empty, and a checksum of 0 would pass.
      {"custom method", member(kMethodCustom, 0, {}), "cannot expand method 3"},
      {"unknown method", member(7, 0, {}), "cannot expand method 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path archive = *this / "a.qxa";
    WriteFile(archive, test::BuildArchive({{"fine.txt", test::ToBytes("fine")}, c.member}));
    Result r = Run({"test", archive.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("OK      fine.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("FAILED  data.bin: ") + c.reason + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("1 of 2 members failed"), std::string::npos) << r.err;

    const fs::path out = *this / "out";
    fs::remove_all(out);
    r = Run({"extract", "-C", out.string(), archive.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(std::string("a.qxa: data.bin: ") + c.reason), std::string::npos) << r.err;
    EXPECT_EQ(Tree(out), (std::map<std::string, Bytes>{{"fine.txt", test::ToBytes("fine")}}));
  }
}

// Every failure is one line "qxarc: FILE: reason" on stderr, and a member's
// own failure "qxarc: ARCHIVE: MEMBER: reason": the file a message of the
// component names is taken out of its text into the FILE slot.
TEST_F(QxarcTest, EveryFailureNamesItsFileInOneForm) {
  const fs::path src = *this / "src";
  WriteText(src / "a.txt", "some text\n");
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-q", "-C", src.string(), archive, "a.txt"}).code, 0);
  const std::string plain = (*this / "plain.bin").string();
  WriteText(plain, "This file is no archive.\n");
  test::RawMember flipped{"data.bin", test::ToBytes("stored member body")};
  flipped.Checksum = test::ByteSum(flipped.Body);
  flipped.Body[5] ^= 0x20;
  const std::string damaged = (*this / "damaged.qxa").string();
  WriteFile(damaged, test::BuildArchive({{"fine.txt", test::ToBytes("fine")}, flipped}));
  const std::string evil = (*this / "evil.qxa").string();
  WriteArchiveWithNames(evil, {"..\\up.txt"});
  WriteText(*this / "odd" / "a:b", "x\n");
  WriteText(*this / "out" / "a.txt", "old\n");
  // qxarc alone, with no launcher beside it or in ../libexec/qxinst.
  fs::create_directories(*this / "bin");
  fs::copy_file(kQxarc, *this / "bin" / "qxarc");
  const std::string missing = (*this / "missing.qxa").string();
  const std::string nowhere = (*this / "nowhere").string();
  const std::string bad = "Bad checksum during expansion -- data may be invalid";

  struct Case {
    std::vector<std::string> args;
    std::string err;  // all of stderr
    std::string input = {};  // standard input, when given
  };
  const std::vector<Case> cases = {
      {{"list", missing}, "qxarc: " + missing + ": cannot open: No such file or directory\n"},
      {{"test", missing}, "qxarc: " + missing + ": cannot open: No such file or directory\n"},
      {{"extract", "-C", nowhere, missing}, "qxarc: " + missing + ": cannot open: No such file or directory\n"},
      {{"list", src.string()}, "qxarc: " + src.string() + ": cannot open: Is a directory\n"},
      {{"list", plain}, "qxarc: " + plain + ": Can't recognize compressed file header\n"},
      {{"list", "-"}, "qxarc: standard input: Can't recognize compressed file header\n", plain},
      {{"extract", "-C", nowhere, plain}, "qxarc: " + plain + ": Can't recognize compressed file header\n"},
      {{"extract", "--archive", "2", "-C", nowhere, archive},
       "qxarc: " + archive + ": an archive, not a setup: it holds no archive 2\n"},
      {{"create", "-C", nowhere, archive, "a.txt"}, "qxarc: " + nowhere + ": No such file or directory\n"},
      {{"create", "-C", plain, archive, "a.txt"}, "qxarc: " + plain + ": not a directory\n"},
      {{"create", "-C", src.string(), archive, "missing.txt"},
       "qxarc: " + (src / "missing.txt").string() + ": No such file or directory\n"},
      {{"create", "-C", (*this / "odd").string(), archive, "."},
       "qxarc: " + (*this / "odd" / "a:b").string() +
           ": refused: the member name \"a:b\" could not be extracted: member name with a drive letter or \":\"\n"
           "qxarc: " + archive + ": not written: 1 file cannot be archived\n"},
      {{"extract", "-C", (plain + "/sub"), archive},
       "qxarc: " + plain + "/sub: cannot create directory: Not a directory\n"},
      {{"extract", "-C", (*this / "out").string(), archive},
       "qxarc: " + (*this / "out" / "a.txt").string() + ": exists; not overwritten (use -f to overwrite)\n"},
      {{"extract", "-C", (*this / "out").string(), evil},
       "qxarc: " + evil + ": ..\\up.txt: refused: member name with a \"..\" component\n"},
      {{"test", damaged},
       "qxarc: " + damaged + ": data.bin: " + bad + "\nqxarc: " + damaged + ": 1 of 2 members failed\n"},
      {{"extract", "-C", (*this / "out").string(), damaged}, "qxarc: " + damaged + ": data.bin: " + bad + "\n"},
      {{"encode", "-m", "LH5", missing}, "qxarc: " + missing + ": cannot open: No such file or directory\n"},
      {{"setup", "--stub", missing, "-o", nowhere, archive},
       "qxarc: " + missing + ": cannot open: No such file or directory\n"},
      {{"setup", "-o", nowhere, archive},
       "qxarc: " + archive +
           ": no member \"Installer\\QXInstall.exe\": the launcher would have no installer to start\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& arg : c.args) label += arg + " ";
    SCOPED_TRACE(label);
    const Result r = Run(c.args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  const Result r = RunProgram(*this / "bin" / "qxarc", {"setup", "-o", nowhere, archive});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qxarc: " + (*this / "bin" / "Setup").string() + ": no Setup launcher here or at " +
                       (*this / "libexec" / "qxinst" / "Setup").string() + "; name one with --stub FILE\n");
  EXPECT_FALSE(fs::exists(nowhere));
}

// Names with control bytes are shown escaped wherever qxarc prints them:
// a crafted name could otherwise retitle the terminal or fake lines.
struct DisplayCase {
  const char* name;
  const char* shown;
};

const std::vector<DisplayCase> kDisplayCases = {
    {"esc\x1b]0;owned\x07.txt", "esc\\033]0;owned\\a.txt"},
    {"fake\nqxarc - all fine.txt", "fake\\nqxarc - all fine.txt"},
    {"tab\tcr\rvt\vff\fbs\b.txt", "tab\\tcr\\rvt\\vff\\fbs\\b.txt"},
    {"del\x7f one\x01.txt", "del\\177 one\\001.txt"},
    {"high \xe9\xff.txt", "high \\351\\377.txt"},
};

// Bytes from 80 up are shown as they are only where the locale says the
// terminal reads UTF-8, and then not those that reorder the line.
TEST_F(QxarcTest, NamesAreShownAsTheLocaleReadsThem) {
  const fs::path archive = *this / "names.qxa";
  WriteFile(archive, test::BuildArchive({{"caf\xc3\xa9\xe2\x80\xaetxt.exe", test::ToBytes("x")}}));
  const struct {
    const char* locale;
    const char* shown;
  } cases[] = {
      {"LC_ALL=C.UTF-8 ", "caf\xc3\xa9\\342\\200\\256txt.exe"},
      {"LC_ALL= LC_CTYPE= LANG=C.UTF-8 ", "caf\xc3\xa9\\342\\200\\256txt.exe"},
      {"LC_ALL=C ", "caf\\303\\251\\342\\200\\256txt.exe"},
      {"LC_ALL=no_SUCH.UTF-8 ", "caf\\303\\251\\342\\200\\256txt.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const Result r = RunProgram(kQxarc, {"test", archive.string()}, c.locale);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("OK      ") + c.shown);
  }
}

// Output that holds no control byte but the line ends.
void ExpectNoControlBytes(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << "byte " << int{byte} << " in\n" << text;
  }
}

TEST_F(QxarcTest, NamesAreShownWithTheirControlBytesEscaped) {
  std::vector<test::RawMember> members;
  for (const DisplayCase& c : kDisplayCases) members.push_back({std::string("dir\\") + c.name, test::ToBytes("x")});
  const fs::path archive = *this / "names.qxa";
  WriteFile(archive, test::BuildArchive(members));
  const fs::path out = *this / "out";

  const Result list = Run({"list", archive.string()});
  const Result tested = Run({"test", archive.string()});
  const Result extracted = Run({"extract", "-C", out.string(), archive.string()});
  const Result again = Run({"extract", "-C", out.string(), archive.string()});  // refuses to overwrite
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(tested.code, 0) << tested.err;
  EXPECT_EQ(extracted.code, 0) << extracted.err;
  EXPECT_EQ(again.code, 1);
  for (const DisplayCase& c : kDisplayCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_NE(list.out.find(std::string("  dir\\") + c.shown + "\n"), std::string::npos) << list.out;
    EXPECT_NE(tested.out.find(std::string("OK      dir\\") + c.shown + "\n"), std::string::npos) << tested.out;
    EXPECT_NE(extracted.out.find(std::string("  dir/") + c.shown + "\n"), std::string::npos) << extracted.out;
    EXPECT_NE(again.err.find(std::string("/dir/") + c.shown + ": exists; not overwritten"), std::string::npos)
        << again.err;
    EXPECT_EQ(ReadText(out / "dir" / c.name), "x");  // the file itself has its real name
  }
  for (const Result* r : {&list, &tested, &extracted, &again}) {
    ExpectNoControlBytes(r->out);
    ExpectNoControlBytes(r->err);
  }
  // One line per member, no more: a newline in a name cannot add one.
  EXPECT_EQ(std::count(tested.out.begin(), tested.out.end(), '\n'), kDisplayCases.size() + 1) << tested.out;

  // create's member lines, and the errors of an archive that names them.
  for (const DisplayCase& c : kDisplayCases) WriteText(*this / "src" / c.name, "x");
  const Result created = Run({"create", "-m", "NON", "-C", (*this / "src").string(), (*this / "c.qxa").string(), "."});
  EXPECT_EQ(created.code, 0) << created.err;
  for (const DisplayCase& c : kDisplayCases) {
    EXPECT_NE(created.out.find(std::string("  ") + c.shown + "\n"), std::string::npos) << created.out;
  }
  ExpectNoControlBytes(created.out);
  WriteFile(archive, test::BuildArchive({{"..\\up\x1b[2J", test::ToBytes("x")}}));
  const Result refused = Run({"extract", "-C", out.string(), archive.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("names.qxa: ..\\up\\033[2J: refused: "), std::string::npos) << refused.err;
  ExpectNoControlBytes(refused.err);
}

TEST_F(QxarcTest, FilesOrTotalsOfTwoGiBAreRefused) {
  // Sparse files: no disk space is used.
  const auto makeSparse = [](const fs::path& path, uintmax_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path).close();
    fs::resize_file(path, size);
  };
  makeSparse(*this / "big" / "huge.bin", uintmax_t{1} << 31);
  Result r = Run({"create", "-C", (*this / "big").string(), (*this / "a.qxa").string(), "huge.bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("huge.bin: file too large"), std::string::npos) << r.err;

  makeSparse(*this / "two" / "half1.bin", uintmax_t{1} << 30);
  makeSparse(*this / "two" / "half2.bin", uintmax_t{1} << 30);
  r = Run({"create", "-C", (*this / "two").string(), (*this / "a.qxa").string(), "."});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("add up to 2147483648 bytes"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*this / "a.qxa"));
}

TEST_F(QxarcTest, UnreadableInputFailsAndLeavesTheOldArchiveIntact) {
  WriteText(*this / "src" / "a.txt", "first\n");
  const fs::path archive = *this / "a.qxa";
  ASSERT_EQ(Run({"create", "-C", (*this / "src").string(), archive.string(), "a.txt"}).code, 0);
  const Bytes before = ReadFile(archive);

  Result r = Run({"create", "-C", (*this / "src").string(), archive.string(), "a.txt", "missing.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("missing.txt: No such file or directory"), std::string::npos) << r.err;
  r = Run({"encode", "-m", "LH5", (*this / "missing.bin").string(), (*this / "out.bin").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("missing.bin"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*this / "out.bin"));
  r = Run({"list", (*this / "src").string()});  // a directory is no archive
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qxarc: "), std::string::npos);

  if (::geteuid() != 0) {  // root reads files whatever their permissions
    WriteText(*this / "src" / "locked.txt", "secret\n");
    fs::permissions(*this / "src" / "locked.txt", fs::perms::none);
    r = Run({"create", "-C", (*this / "src").string(), archive.string(), "a.txt", "locked.txt"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("locked.txt"), std::string::npos) << r.err;
    fs::permissions(*this / "src" / "locked.txt", fs::perms::owner_all);
  }
  EXPECT_EQ(ReadFile(archive), before);
  // No temporary file is left beside the archive.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2);  // src and a.qxa
}

TEST_F(QxarcTest, AFullDiskIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteFile(*this / "src" / "a.txt", TextBytes(200000));
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-C", (*this / "src").string(), archive, "a.txt"}).code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"create", "-C", (*this / "src").string(), "/dev/full", "a.txt"},
      {"encode", "-m", "LH5", (*this / "src" / "a.txt").string(), "/dev/full"},
  };
  ASSERT_EQ(Run({"encode", "-m", "LH5", (*this / "src" / "a.txt").string(), (*this / "a.lh5").string()}).code, 0);
  const std::vector<std::vector<std::string>> readingCommands = {
      {"decode", "-m", "LH5", "-s", "200000", (*this / "a.lh5").string(), "/dev/full"},
  };
  for (const auto& args : commands) {
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("/dev/full: write failed: No space left on device"), std::string::npos) << r.err;
  }
  for (const auto& args : readingCommands) {
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("/dev/full: write failed: No space left on device"), std::string::npos) << r.err;
  }
  // Extracting over a link to the full device replaces the link.
  fs::create_directories(*this / "out");
  fs::create_symlink("/dev/full", *this / "out" / "a.txt");
  const Result r = Run({"extract", "-f", "-C", (*this / "out").string(), archive});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(*this / "out" / "a.txt")));
  EXPECT_EQ(ReadFile(*this / "out" / "a.txt"), TextBytes(200000));
}

// ---------------------------------------------------------------------------
// Files that change while read, links and special files at the final name,
// names extraction would refuse, long names, interrupted runs

// Files under /proc and /sys report a size other than their content: the
// sizes recorded and the bytes read differ as with a file that shrinks or
// grows while it is packed.
TEST_F(QxarcTest, CreateFailsOnAFileThatChangesWhileItIsRead) {
  std::vector<std::string> unstable;
  for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled", "/proc/version"}) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) != ReadFile(path).size()) unstable.push_back(path);
  }
  if (unstable.empty()) GTEST_SKIP() << "no file whose size differs from its content";
  WriteText(*this / "src" / "a.txt", "steady\n");
  const fs::path archive = *this / "a.qxa";
  for (const auto& path : unstable) {
    fs::remove(*this / "src" / "unstable");
    fs::create_symlink(path, *this / "src" / "unstable");
    for (const char* method : {"NON", "LZH", "LH5"}) {
      SCOPED_TRACE(path + " " + method);
      for (const bool existing : {false, true}) {
        if (existing) WriteText(archive, "old archive\n");
        const Result r = Run({"create", "-m", method, "-C", (*this / "src").string(), archive.string(), "."});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("qxarc: " + (*this / "src" / "unstable").string() + ": file changed while it was read\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(fs::exists(archive), existing);
        if (existing) {
          EXPECT_EQ(ReadText(archive), "old archive\n");
        }
        fs::remove(archive);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // src alone
      }
    }
  }
}

// Whatever is at the final name, extraction puts a regular file there or
// refuses; nothing a link there points to is opened, written or touched.
TEST_F(QxarcTest, ExtractReplacesLinksAndRefusesSpecialFilesAtTheFinalName) {
  const fs::path src = *this / "src";
  const std::vector<std::string> names = {"pipe link.txt", "file link.txt", "dangling.txt", "device link.txt",
                                          "fifo.txt", "dir.txt"};
  for (const auto& name : names) WriteText(src / name, "member " + name + "\n");
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(Run({"create", "-C", src.string(), archive, "."}).code, 0);

  const fs::path out = *this / "out";
  const fs::path t = *this / "t";
  fs::create_directories(t / "dir.txt");
  WriteText(out / "keep.txt", "outside\n");
  const auto keepTime = fs::last_write_time(out / "keep.txt") - std::chrono::hours(24);
  fs::last_write_time(out / "keep.txt", keepTime);
  ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "fifo.txt").c_str(), 0600), 0);
  fs::create_symlink("../out/pipe", t / "pipe link.txt");
  fs::create_symlink(out / "keep.txt", t / "file link.txt");
  fs::create_symlink("../out/missing", t / "dangling.txt");
  fs::create_symlink("/dev/null", t / "device link.txt");

  // With no reader on the FIFO a write into it would block: the time limit
  // turns that into a failure.
  const Result r = RunProgram(kQxarc, {"extract", "-f", "-C", t.string(), archive}, "timeout 20 ");
  EXPECT_EQ(r.code, 1) << r.err;
  for (const char* name : {"pipe link.txt", "file link.txt", "dangling.txt", "device link.txt"}) {
    // Read only a regular file: opening a FIFO would wait for a writer.
    ASSERT_EQ(fs::symlink_status(t / name).type(), fs::file_type::regular) << name;
    EXPECT_EQ(ReadText(t / name), "member " + std::string(name) + "\n");
  }
  EXPECT_NE(r.err.find((t / "fifo.txt").string() + ": exists and is a FIFO; not replaced"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find((t / "dir.txt").string() + ": is a directory"), std::string::npos) << r.err;
  EXPECT_EQ(fs::status(t / "fifo.txt").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(out / "pipe").type(), fs::file_type::fifo);
  EXPECT_EQ(ReadText(out / "keep.txt"), "outside\n");
  EXPECT_EQ(fs::last_write_time(out / "keep.txt"), keepTime);
  EXPECT_FALSE(fs::exists(out / "missing"));
}

// --exclude leaves out what its patterns match below -C DIR, at any depth,
// so that one file the archive cannot hold need not stop the run.
TEST_F(QxarcTest, CreateExcludeLeavesFilesOut) {
  const fs::path src = *this / "src";
  WriteText(src / "keep.txt", "keep\n");
  WriteText(src / "A.txt", "twin\n");
  WriteText(src / "a.txt", "twin\n");
  WriteText(src / "obj" / "x.o", "object\n");
  WriteText(src / "deep" / "obj" / "y.txt", "below an excluded directory\n");
  WriteText(src / "deep" / "z.o", "object\n");
  const std::string archive = (*this / "a.qxa").string();
  EXPECT_EQ(Run({"create", "-C", src.string(), archive, "."}).code, 1);  // the case-twins
  for (const char* jobs : {"1", "3"}) {
    const Result r = Run({"create", "-j", jobs, "--exclude", "A.txt", "--exclude=*.o", "--exclude", "obj", "-C",
                          src.string(), archive, "."});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string listing = Run({"list", archive}).out;
    EXPECT_NE(listing.find("keep.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" a.txt"), std::string::npos) << listing;
    for (const char* out : {"A.txt", ".o", "obj"}) EXPECT_EQ(listing.find(out), std::string::npos) << out << listing;
    EXPECT_NE(listing.find("2 members"), std::string::npos) << listing;
  }
}

// create refuses, one line each, what extraction would refuse or put into
// one file; naming a file twice stays harmless.
TEST_F(QxarcTest, CreateRefusesNamesThatExtractionWouldRefuseOrMerge) {
  struct Case {
    std::vector<std::string> files;  // relative to the source directory
    std::string refused;             // the file refused
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{"a:b"}, "a:b", "could not be extracted: member name with a drive letter or \":\""},
      {{"x\\..\\y"}, "x\\..\\y", "could not be extracted: member name with a \"..\" component"},
      {{"A.txt", "a.txt"}, "a.txt", "matches that of"},
      {{"a\\b", "a/b"}, "a\\b", "the file name \"a\\b\" holds a \"\\\", which separates folders"},
      {{"x\\y"}, "x\\y", "the file name \"x\\y\" holds a \"\\\""},
      {{"d\\e/f"}, "d\\e/f", "the file name \"d\\e\" holds a \"\\\""},
      {{"f", "F/g"}, "f", "would also be the folder of \"F\\g\""},
  };
  const std::string archive = (*this / "a.qxa").string();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].refused);
    const fs::path src = *this / ("src" + std::to_string(i));
    for (const auto& file : cases[i].files) WriteText(src / file, file + "\n");
    const Result r = Run({"create", "-C", src.string(), archive, "."});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qxarc: " + (src / cases[i].refused).string() + ": refused: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(cases[i].reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(archive));
  }
  // All at once: one line for each.
  fs::create_directories(*this / "all");
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::rename(*this / ("src" + std::to_string(i)), *this / "all" / std::to_string(i));
  }
  const Result r = Run({"create", "-C", (*this / "all").string(), archive, "."});
  EXPECT_EQ(r.code, 1);
  size_t lines = 0;
  for (size_t at = r.err.find(": refused: "); at != std::string::npos; at = r.err.find(": refused: ", at + 1)) ++lines;
  EXPECT_EQ(lines, cases.size()) << r.err;
  EXPECT_FALSE(fs::exists(archive));

  WriteText(*this / "ok" / "dir" / "f.txt", "once\n");
  ASSERT_EQ(Run({"create", "-C", (*this / "ok").string(), archive, "dir", "dir/f.txt", "./dir"}).code, 0);
  EXPECT_NE(Run({"list", archive}).out.find("1 member"), std::string::npos);
}

// A name near the file-name limit leaves no room for a temporary name built
// from it; the temporary file has a short name of its own.
TEST_F(QxarcTest, NamesUpToTheFileNameLimitAreWrittenAndExtracted) {
  const fs::path src = *this / "src";
  for (const size_t length : {245, 251, 255}) WriteText(src / std::string(length, 'n'), std::to_string(length) + "\n");
  WriteText(src / "dir" / std::string(255, 'd'), "below a directory\n");
  const fs::path archive = *this / (std::string(251, 'a') + ".qxa");
  Result r = Run({"create", "-C", src.string(), archive.string(), "."});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"extract", "-C", (*this / "out").string(), archive.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tree(*this / "out"), Tree(src));
  r = Run({"extract", "-f", "-C", (*this / "out").string(), archive.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tree(*this / "out"), Tree(src));
}

bool HoldsTemporaryFile(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tmp") return true;
  }
  return false;
}

// Starts qxarc with the signals at their default actions, output discarded,
// standard input from input (when given), the environment plus extra, and
// the write end of hold (when not -1) as descriptor 3.
pid_t SpawnHeld(const std::vector<std::string>& args, const std::vector<std::string>& extra, int hold,
                const fs::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (hold >= 0) posix_spawn_file_actions_adddup2(&actions, hold, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, sig);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> all = {kQxarc.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = extra;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, kQxarc.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Starts qxarc with the signals at their default actions, output discarded.
pid_t Spawn(const std::vector<std::string>& args) { return SpawnHeld(args, {}, -1, {}); }

// Runs qxarc and sends it sig as soon as a temporary file shows in dir;
// returns the wait status. A run that ends before it is caught is run again
// (after prepare) a few times.
int InterruptWhileWriting(const std::vector<std::string>& args, const fs::path& dir, int sig,
                          const std::function<void()>& prepare) {
  int status = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    prepare();
    const pid_t pid = Spawn(args);
    if (pid < 0) return -1;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (HoldsTemporaryFile(dir)) {
        ::kill(pid, sig);
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(200);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return status;
  }
  return status;
}

// Runs qxarc with the pause seam on two pipes: at each pause it
// names (a directory about to be opened, a file about to be packed), act
// runs before qxarc goes on. A run that stops answering for 20 seconds is
// killed (code -1).
Result RunPausing(const std::vector<std::string>& args, const fs::path& errFile,
                  const std::function<void(const std::string&)>& act) {
  int lines[2];
  int answers[2];
  if (::pipe(lines) != 0 || ::pipe(answers) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclose(&actions, lines[0]);
  posix_spawn_file_actions_addclose(&actions, answers[1]);
  std::vector<std::string> all = {kQxarc.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"QX_TEST_PAUSE_FDS=" + std::to_string(lines[1]) + "," + std::to_string(answers[0])};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, kQxarc.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(lines[1]);
  ::close(answers[0]);
  Result result;
  bool hung = false;
  std::string line;
  while (error == 0) {
    struct pollfd wait = {lines[0], POLLIN, 0};
    if (::poll(&wait, 1, 20000) <= 0) {
      hung = true;
      break;
    }
    char c;
    if (::read(lines[0], &c, 1) != 1) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    act(line);
    line.clear();
    EXPECT_EQ(::write(answers[1], "g", 1), 1);
  }
  ::close(lines[0]);
  ::close(answers[1]);
  if (error != 0) return result;
  if (hung) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.code = !hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ReadText(errFile);
  return result;
}

// What packing reads is what the walk found: a directory swapped for a link
// while the walk goes on is not followed out of the tree, and a file swapped
// for a FIFO before it is packed does not hold the run in open(). Both fail
// it as files that changed.
TEST_F(QxarcTest, CreateNoticesDirectoriesAndFilesSwappedDuringTheRun) {
  const fs::path src = *this / "src";
  const fs::path outside = *this / "outside";
  WriteText(outside / "two.txt", "not in the tree\n");
  const fs::path archive = *this / "a.qxa";
  struct Case {
    const char* label;
    std::string pause;  // what the swap waits for
    std::function<void()> swap;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"directory for a link", "directory " + (src / "b").string(),
       [&] {
         fs::remove_all(src / "b");
         fs::create_directory_symlink(outside, src / "b");
       },
       "qxarc: " + (src / "b").string() + ": changed while it was read: no longer a directory"},
      {"file for a FIFO", "file " + (src / "a" / "one.txt").string(),
       [&] {
         fs::remove(src / "a" / "one.txt");
         ASSERT_EQ(::mkfifo((src / "a" / "one.txt").c_str(), 0600), 0);
       },
       "qxarc: " + (src / "a" / "one.txt").string() + ": file changed while it was read"},
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.label) + " -j " + jobs);
      fs::remove_all(src);
      fs::remove(archive);
      WriteText(src / "a" / "one.txt", "one\n");
      WriteText(src / "b" / "two.txt", "two\n");
      bool swapped = false;
      const Result r = RunPausing({"create", "-q", "-j", jobs, "-C", src.string(), archive.string(), "."},
                                  *this / "err", [&](const std::string& what) {
                                    if (what != c.pause) return;
                                    c.swap();
                                    swapped = true;
                                  });
      EXPECT_TRUE(swapped);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(archive));
    }
  }
}

// A run ended by SIGINT, SIGTERM or SIGHUP removes its temporary file and
// dies of that signal; the file at the final name is the old one or the
// complete new one.
TEST_F(QxarcTest, AnInterruptedRunLeavesNoTemporaryFileAndDiesOfTheSignal) {
  const Bytes data = LetterBytes(8 << 20, 5);
  WriteFile(*this / "src" / "big.txt", data);
  const fs::path archive = *this / "a.qxa";
  const std::vector<std::string> create = {"create", "-m", "LZH", "-C", (*this / "src").string(), archive.string(),
                                           "big.txt"};
  for (const int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const int status = InterruptWhileWriting(create, dir_, sig, [&] { WriteText(archive, "old archive\n"); });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(HoldsTemporaryFile(dir_));
    EXPECT_EQ(ReadText(archive), "old archive\n");
  }

  fs::remove(archive);
  ASSERT_EQ(Run(create).code, 0);
  const fs::path out = *this / "out";
  const int status = InterruptWhileWriting({"extract", "-f", "-C", out.string(), archive.string()}, out, SIGTERM,
                                           [&] { WriteText(out / "big.txt", "old\n"); });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(HoldsTemporaryFile(out));
  const Bytes left = ReadFile(out / "big.txt");
  EXPECT_TRUE(left == Bytes({'o', 'l', 'd', '\n'}) || left == data);
}

// A termination signal that comes while every thread holds a temporary file
// it has just created (a seam holds each one there) leaves none of them, nor
// a spool, at any job count; every file at its final name is still the old
// one, and the run dies of the signal.
TEST_F(QxarcTest, ASignalWhileEveryJobHoldsATemporaryFileLeavesNone) {
  constexpr int kFiles = 80;
  const fs::path src = *this / "src";
  for (int i = 0; i < kFiles; ++i) WriteText(src / Numbered("f", i), Numbered("new ", i));
  const fs::path archive = *this / "a.qxa";
  ASSERT_EQ(Run({"create", "-q", "-m", "NON", "-C", src.string(), archive.string(), "."}).code, 0);
  const struct {
    int sig;
    int jobs;
    bool fromStdin;  // the archive read from a spool of standard input
  } cases[] = {{SIGTERM, 1, false}, {SIGINT, 2, false}, {SIGHUP, 8, true}, {SIGTERM, 64, false}, {SIGINT, 64, true}};
  for (size_t c = 0; c < std::size(cases); ++c) {
    const auto& k = cases[c];
    SCOPED_TRACE(Numbered("jobs ", k.jobs) + " " + strsignal(k.sig) + (k.fromStdin ? " from stdin" : ""));
    const fs::path out = *this / Numbered("out", static_cast<int>(c));
    const fs::path tmp = *this / Numbered("tmp", static_cast<int>(c));
    fs::create_directories(tmp);
    for (int i = 0; i < kFiles; ++i) WriteText(out / Numbered("f", i), Numbered("old ", i));
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t pid = SpawnHeld({"extract", "-f", "-j", std::to_string(k.jobs), "-C", out.string(),
                                 k.fromStdin ? "-" : archive.string()},
                                {"QX_TEST_HOLD_FD=3", "TMPDIR=" + tmp.string()}, hold[1],
                                k.fromStdin ? archive : fs::path());
    ::close(hold[1]);
    ASSERT_GT(pid, 0);
    // One line per thread holding its file.
    std::string held;
    char buffer[4096];
    while (std::count(held.begin(), held.end(), '\n') < k.jobs) {
      const ssize_t n = ::read(hold[0], buffer, sizeof buffer);
      if (n <= 0) break;
      held.append(buffer, static_cast<size_t>(n));
    }
    ::close(hold[0]);
    EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), k.jobs) << held;
    EXPECT_TRUE(HoldsTemporaryFile(out));
    ::kill(pid, k.sig);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), k.sig);
    EXPECT_FALSE(HoldsTemporaryFile(out));
    EXPECT_TRUE(fs::is_empty(tmp));
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadText(out / Numbered("f", i)), Numbered("old ", i));
  }
}

// ---------------------------------------------------------------------------
// Setups

class QxarcSetupTest : public QxarcTest {
 protected:
  // An archive holding the sample installer as the installer member, and
  // a small tree.
  fs::path MakeInstallerArchive(const std::vector<std::string>& extraArgs = {}) {
    const fs::path stage = *this / "stage";
    fs::create_directories(stage / "Installer");
    fs::copy_file(kQxarc.parent_path() / "qxinstall-demo", stage / "Installer" / "QXInstall.exe",
                  fs::copy_options::overwrite_existing);
    WriteText(stage / "app" / "hello.txt", "hello from the payload\n");
    WriteFile(stage / "app" / "data set" / "table.csv", TextBytes(30000));
    WriteFile(stage / "app" / "empty.log", {});
    const fs::path archive = *this / "app.qxa";
    std::vector<std::string> args = {"create", "-C", stage.string(), archive.string(), "."};
    args.insert(args.begin() + 1, extraArgs.begin(), extraArgs.end());
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return archive;
  }
};

TEST_F(QxarcSetupTest, TheDemoFlowInstallsThePayload) {
  const fs::path archive = MakeInstallerArchive();
  WriteText(*this / "second" / "extra.txt", "second block\n");
  ASSERT_EQ(Run({"create", "-C", (*this / "second").string(), (*this / "extra.qxa").string(), "."}).code, 0);
  const fs::path setup = *this / "setup-app";
  Result r = Run({"setup", "-o", setup.string(), archive.string(), (*this / "extra.qxa").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(fs::status(setup).permissions() & fs::perms::owner_exec, fs::perms::none);

  // Layout: the stub with its slot patched, then u32 size + archive per block.
  const Bytes stub = ReadFile(kQxarc.parent_path() / "Setup");
  const Bytes image = ReadFile(setup);
  const Bytes first = ReadFile(archive);
  // One byte of padding when the stub's size would put 'X' into the slot.
  const size_t offset = stub.size() + ((stub.size() & 0xFF) == 'X' ? 1 : 0);
  ASSERT_EQ(image.size(), offset + 4 + first.size() + 4 + ReadFile(*this / "extra.qxa").size());
  EXPECT_EQ(LoadLE32(&image[offset]), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin() + static_cast<long>(offset) + 4));

  // The demo installer installs archive 2 (and further ones) of its setup
  // when there are such, else the members of archive 1 but itself.
  WriteText(*this / "third" / "more" / "deep.txt", "third block\n");
  ASSERT_EQ(Run({"create", "-q", "-C", (*this / "third").string(), (*this / "third.qxa").string(), "."}).code, 0);
  ASSERT_EQ(Run({"setup", "-q", "-o", (*this / "setup-three").string(), archive.string(),
                 (*this / "extra.qxa").string(), (*this / "third.qxa").string()})
                .code,
            0);
  ASSERT_EQ(Run({"setup", "-q", "-o", (*this / "setup-one").string(), archive.string()}).code, 0);
  const Bytes table = TextBytes(30000);
  const struct {
    const char* setup;
    std::vector<std::pair<std::string, std::string>> files;  // what it installs, and no more
  } cases[] = {
      {"setup-three", {{"extra.txt", "second block\n"}, {"more/deep.txt", "third block\n"}}},
      {"setup-one",
       {{"app/hello.txt", "hello from the payload\n"},
        {"app/data set/table.csv", std::string(table.begin(), table.end())},
        {"app/empty.log", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    for (const char* dir : {"windir", "tmp", "run"}) {
      fs::remove_all(*this / dir);
      fs::create_directories(*this / dir);
    }
    const std::string env = "WINDIR=" + ShellQuote((*this / "windir").string()) + " TMPDIR=" +
                            ShellQuote((*this / "tmp").string()) + " ";
    r = RunProgram(*this / c.setup, {}, "env -u QXINSTALL_TARGET " + env, *this / "run");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path installed = *this / "run" / "demo-install";
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(installed)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.files.size());  // the installer does not install itself
    for (const auto& [name, text] : c.files) EXPECT_EQ(ReadText(installed / name), text) << name;
    EXPECT_TRUE(fs::is_empty(*this / "tmp"));  // the temporary archive is gone
    const std::string count = std::to_string(c.files.size()) + (c.files.size() == 1 ? " file " : " files ");
    EXPECT_NE(r.out.find(count + "installed"), std::string::npos) << r.out;
  }
}

// The demo installer walks with the strict rules: a member whose decoder
// would read a million zeros past its empty body is not installed.
TEST_F(QxarcSetupTest, TheDemoInstallerRefusesABodyThatEndsBeforeItsData) {
  const fs::path archive = MakeInstallerArchive();
  WriteFile(*this / "z.qxa", test::EmptyBodyLh5Archive());
  const fs::path setup = *this / "setup-z";
  ASSERT_EQ(Run({"setup", "-q", "-o", setup.string(), archive.string(), (*this / "z.qxa").string()}).code, 0);
  for (const char* dir : {"windir", "tmp", "run"}) fs::create_directories(*this / dir);
  const std::string env = "WINDIR=" + ShellQuote((*this / "windir").string()) + " TMPDIR=" +
                          ShellQuote((*this / "tmp").string()) + " ";
  const Result r = RunProgram(setup, {}, "env -u QXINSTALL_TARGET " + env, *this / "run");
  EXPECT_NE(r.out.find("0 files installed, 1 failed"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("z.txt: Damaged archive: the member needs more than its 0 compressed bytes"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(*this / "run" / "demo-install" / "z.txt"));
}

// Nothing else runs in qxarc: its codec runs never yield their time slice,
// while the launcher's do (it shares the machine with a setup's window).
// Counted with a preloaded sched_yield.
TEST_F(QxarcSetupTest, OnlyTheLauncherYieldsItsTimeSlice) {
  const fs::path counts = *this / "yields";
  const auto yields = [&](const fs::path& program, const std::vector<std::string>& args, const std::string& env,
                          const fs::path& cwd) {
    fs::remove(counts);
    const Result r = RunProgram(program, args,
                                "LD_PRELOAD=" + ShellQuote(QX_YIELD_COUNTER_PATH) + " QX_YIELD_COUNT_FILE=" +
                                    ShellQuote(counts.string()) +
                                    " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" " + env,
                                cwd);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    long total = 0;
    std::istringstream lines(ReadText(counts));
    for (long n = 0; lines >> n;) total += n;
    EXPECT_FALSE(ReadText(counts).empty()) << "the counter did not report";
    return total;
  };
  WriteFile(*this / "blocks" / "three.txt", LetterBytes(3 * 8192 - 100, 3));  // three codec blocks
  const std::string small = (*this / "small.qxa").string();
  for (const char* method : {"LZH", "LH5"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(yields(kQxarc, {"create", "-q", "-j", "1", "-m", method, "-C", (*this / "blocks").string(), small, "."},
                     {}, {}),
              0);
    EXPECT_EQ(yields(kQxarc, {"test", "-q", small}, {}, {}), 0);
    EXPECT_EQ(yields(kQxarc, {"extract", "-q", "-f", "-j", "1", "-C", (*this / "out").string(), small}, {}, {}), 0);
  }
  const fs::path archive = MakeInstallerArchive();
  const fs::path setup = *this / "setup-app";
  ASSERT_EQ(Run({"setup", "-q", "-o", setup.string(), archive.string()}).code, 0);
  for (const char* dir : {"windir", "tmp", "run"}) fs::create_directories(*this / dir);
  const std::string env = "WINDIR=" + ShellQuote((*this / "windir").string()) +
                          " TMPDIR=" + ShellQuote((*this / "tmp").string()) + " ";
  EXPECT_GT(yields(setup, {}, "env -u QXINSTALL_TARGET " + env, *this / "run"), 0);
}

// setup tells what it made, unless -q: the file and its size, each archive
// at its offsets, the installer member with its method and size.
TEST_F(QxarcSetupTest, SetupSaysWhatItMade) {
  const fs::path archive = MakeInstallerArchive();
  WriteText(*this / "second" / "extra.txt", "second block\n");
  ASSERT_EQ(Run({"create", "-q", "-C", (*this / "second").string(), (*this / "extra.qxa").string(), "."}).code, 0);
  const fs::path setup = *this / "setup-app";
  Result r = Run({"setup", "-o", setup.string(), archive.string(), (*this / "extra.qxa").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const size_t total = ReadFile(setup).size();
  const size_t first = ReadFile(archive).size();
  const size_t stub = total - 8 - first - ReadFile(*this / "extra.qxa").size();
  const size_t installer = fs::file_size(kQxarc.parent_path() / "qxinstall-demo");
  const std::vector<std::string> lines = {
      setup.string() + ": " + std::to_string(total) + " bytes, a launcher and 2 archives\n",
      "  archive 1  " + archive.string() + ", " + std::to_string(first) + " bytes at archive offset " +
          std::to_string(stub + 4) + " (block offset " + std::to_string(stub) + ")\n",
      "             installer Installer\\QXInstall.exe: LH5, " + std::to_string(installer) + " bytes, packed to ",
      "  archive 2  " + (*this / "extra.qxa").string() + ", ",
  };
  for (const auto& line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
  EXPECT_EQ(r.out.find(setup.string() + ": "), 0u) << r.out;

  fs::remove(setup);
  r = Run({"setup", "-q", "-o", setup.string(), archive.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A launcher without a payload is named as such by the reading commands,
// not taken for a damaged archive.
TEST_F(QxarcSetupTest, ALauncherWithNoPayloadIsNamedSo) {
  const fs::path stub = kQxarc.parent_path() / "Setup";
  fs::copy_file(stub, *this / "Setup");
  for (const char* command : {"list", "test", "extract"}) {
    const Result r = Run({command, (*this / "Setup").string()});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, "qxarc: " + (*this / "Setup").string() + ": a launcher with no payload\n") << command;
  }
}

// An offset whose lowest byte is 58h ('X') would read as an unpatched slot
// and the launcher would see no payload: the tool pads the stub by a byte.
TEST_F(QxarcSetupTest, PadsAStubWhoseSizeWouldReadAsUnpatched) {
  const fs::path archive = MakeInstallerArchive();
  Bytes stub = ReadFile(kQxarc.parent_path() / "Setup");
  while ((stub.size() & 0xFF) != 'X') stub.push_back(0);
  WriteFile(*this / "stub-x", stub);
  const fs::path setup = *this / "setup-x";
  ASSERT_EQ(Run({"setup", "--stub", (*this / "stub-x").string(), "-o", setup.string(), archive.string()}).code, 0);
  const Bytes image = ReadFile(setup);
  EXPECT_EQ(LoadLE32(&image[stub.size() + 1]), ReadFile(archive).size());

  fs::create_directories(*this / "windir");
  fs::create_directories(*this / "tmp");
  fs::create_directories(*this / "run");
  const std::string env = "WINDIR=" + ShellQuote((*this / "windir").string()) + " TMPDIR=" +
                          ShellQuote((*this / "tmp").string()) + " ";
  const Result r = RunProgram(setup, {}, "env -u QXINSTALL_TARGET " + env, *this / "run");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(*this / "run" / "demo-install" / "app" / "hello.txt"));
}

TEST_F(QxarcSetupTest, UnusableStubsAndArchivesAreRefused) {
  const fs::path archive = MakeInstallerArchive();
  const fs::path setup = *this / "setup-app";
  ASSERT_EQ(Run({"setup", "-o", setup.string(), archive.string()}).code, 0);

  WriteText(*this / "plain.bin", "This file holds no marker and is no archive either.\n");
  Bytes twice = ReadFile(kQxarc.parent_path() / "Setup");
  const std::string marker = "QXI_SIZEXXXX";
  twice.insert(twice.end(), marker.begin(), marker.end());
  WriteFile(*this / "twice.bin", twice);
  WriteFile(*this / "empty.qxa", {});
  WriteText(*this / "src" / "other.txt", "no installer here\n");
  ASSERT_EQ(Run({"create", "-C", (*this / "src").string(), (*this / "other.qxa").string(), "."}).code, 0);
  // Extraction would write both into one file.
  WriteArchiveWithNames(*this / "twins.qxa", {"Installer\\QXInstall.exe", "installer\\qxinstall.EXE"});
  // A stored installer whose bytes do not add up to its checksum: the
  // launcher would refuse to start it.
  WriteArchiveWithNames(*this / "badsum.qxa", {"Installer\\QXInstall.exe"});
  Bytes badSum = ReadFile(*this / "badsum.qxa");
  badSum[TArchiveHeader::kSize + 17] ^= 1;  // the member's checksum
  WriteFile(*this / "badsum.qxa", badSum);
  // Its decoder would read a million zeros past the body, whose sum is its
  // checksum.
  WriteFile(*this / "emptybody.qxa", test::EmptyBodyLh5Archive(kInstallerMemberName));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::string out = (*this / "out").string();
  const std::vector<Case> cases = {
      {{"setup", "--stub", setup.string(), "-o", out, archive.string()}, "already patched"},
      {{"setup", "--stub", (*this / "plain.bin").string(), "-o", out, archive.string()}, "does not occur"},
      {{"setup", "--stub", (*this / "twice.bin").string(), "-o", out, archive.string()}, "occurs 2 times"},
      {{"setup", "-o", out, (*this / "other.qxa").string()}, "no member \"Installer\\QXInstall.exe\""},
      {{"setup", "-o", out, (*this / "empty.qxa").string()}, "Not an archive: the file is empty"},
      {{"setup", "-o", out, archive.string(), (*this / "empty.qxa").string()}, "Not an archive: the file is empty"},
      {{"setup", "-o", out, (*this / "plain.bin").string()}, "Can't recognize compressed file header"},
      {{"setup", "-o", out, (*this / "twins.qxa").string()}, "2 members are named \"Installer\\QXInstall.exe\""},
      {{"setup", "-o", out, (*this / "badsum.qxa").string()},
       "the launcher cannot extract \"Installer\\QXInstall.exe\": Bad checksum during expansion"},
      {{"setup", "-o", out, (*this / "emptybody.qxa").string()},
       "the launcher cannot extract \"Installer\\QXInstall.exe\": Damaged archive: the member needs more than its 0 "
       "compressed bytes to expand (cut short?)"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  if (fs::exists("/dev/full")) {
    const Result r = Run({"setup", "-o", "/dev/full", archive.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("/dev/full: write failed: No space left on device"), std::string::npos) << r.err;
  }
}

// A launcher that carries a signature (a certificate table in its PE
// header) is refused: the setup is to be signed after it is built. The same
// image with an empty certificate entry is taken.
// A minimal PE image holding an unpatched marker, with 16 data directories
// and no certificate table; *certificateEntry is where its entry lies.
Bytes MakePeStub(bool pe64, size_t* certificateEntry) {
  Bytes stub(0x400, 0);
  stub[0] = 'M';
  stub[1] = 'Z';
  StoreLE32(&stub[0x3C], 0x80);
  std::memcpy(&stub[0x80], "PE\0\0", 4);
  const size_t optional = 0x80 + 24;
  stub[optional] = 0x0B;
  stub[optional + 1] = pe64 ? 0x02 : 0x01;
  const size_t directories = optional + (pe64 ? 112 : 96);
  StoreLE32(&stub[directories - 4], 16);
  const std::string marker = "QXI_SIZEXXXX";
  std::copy(marker.begin(), marker.end(), stub.begin() + 0x300);
  *certificateEntry = directories + 8 * 4;
  return stub;
}

TEST_F(QxarcSetupTest, ASignedStubIsRefused) {
  const fs::path archive = MakeInstallerArchive();
  for (const bool pe64 : {false, true}) {
    SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
    size_t entry = 0;
    Bytes stub = MakePeStub(pe64, &entry);
    const size_t directories = entry - 8 * 4;
    const fs::path out = *this / "out";
    WriteFile(*this / "unsigned.exe", stub);
    EXPECT_EQ(Run({"setup", "--stub", (*this / "unsigned.exe").string(), "-o", out.string(), archive.string()}).code, 0);
    fs::remove(out);

    StoreLE32(&stub[directories + 8 * 4], 0x400);
    StoreLE32(&stub[directories + 8 * 4 + 4], 0x120);
    WriteFile(*this / "signed.exe", stub);
    const Result r = Run({"setup", "--stub", (*this / "signed.exe").string(), "-o", out.string(), archive.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("already signed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sign the setup afterwards"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// qxarc reads a setup as it reads an archive: every payload archive under a
// line naming it, extract the one --archive names.
TEST_F(QxarcSetupTest, ListTestAndExtractReadTheArchivesOfASetup) {
  const fs::path first = MakeInstallerArchive();
  WriteText(*this / "second" / "extra.txt", "second block\n");
  WriteFile(*this / "second" / "big.txt", TextBytes(80000));
  WriteText(*this / "third" / "last.txt", "third block\n");
  for (const char* name : {"second", "third"}) {
    ASSERT_EQ(Run({"create", "-q", "-C", (*this / name).string(), (*this / (std::string(name) + ".qxa")).string(), "."})
                  .code,
              0);
  }
  const fs::path setup = *this / "setup-app";
  ASSERT_EQ(Run({"setup", "-o", setup.string(), first.string(), (*this / "second.qxa").string(),
                 (*this / "third.qxa").string()})
                .code,
            0);
  const size_t stubSize = ReadFile(setup).size() - 12 - ReadFile(first).size() - ReadFile(*this / "second.qxa").size() -
                          ReadFile(*this / "third.qxa").size();
  const size_t offset2 = stubSize + 4 + ReadFile(first).size() + 4;
  const std::string heading2 = "Archive 2 of 3: block offset " + std::to_string(offset2 - 4) + ", archive offset " +
                               std::to_string(offset2) + ", " +
                               std::to_string(ReadFile(*this / "second.qxa").size()) + " bytes\n";

  Result r = Run({"list", setup.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Archive 1 of 3: block offset " + std::to_string(stubSize) + ", archive offset " +
                       std::to_string(stubSize + 4) + ", "),
            0u)
      << r.out;
  EXPECT_NE(r.out.find(heading2), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Archive 3 of 3: "), std::string::npos) << r.out;
  for (const char* name : {"Installer\\QXInstall.exe", "extra.txt", "last.txt"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  }
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    r = Run({"test", "-j", jobs, setup.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(heading2 + "OK      big.txt\nOK      extra.txt\n2 members OK\n"), std::string::npos) << r.out;
    const fs::path out = *this / (std::string("out") + jobs);
    r = Run({"extract", "-j", jobs, "--archive", "2", "-C", out.string(), setup.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(out), Tree(*this / "second"));
  }
  r = Run({"extract", "-C", (*this / "first").string(), setup.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(*this / "first" / "Installer" / "QXInstall.exe"));
  r = Run({"extract", "--archive", "4", "-C", (*this / "none").string(), setup.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the setup holds 3 archives, not 4"), std::string::npos) << r.err;

  // A damaged member names the archive it lies in.
  Bytes damaged = ReadFile(setup);
  damaged[offset2 + ReadFile(*this / "second.qxa").size() - 3] ^= 0x55;  // in extra.txt's stored body
  WriteFile(*this / "damaged", damaged);
  r = Run({"test", (*this / "damaged").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Archive 3 of 3"), std::string::npos) << r.out;  // the walk goes on behind it
  EXPECT_NE(r.err.find("damaged (archive 2): 1 of 2 members failed"), std::string::npos) << r.err;

  // Neither a setup nor an archive: the reader's message, as for any file.
  WriteText(*this / "plain.bin", "This file holds no marker and is no archive either.\n");
  for (const char* command : {"list", "test", "extract"}) {
    r = Run({command, (*this / "plain.bin").string()});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_NE(r.err.find("plain.bin: Can't recognize compressed file header"), std::string::npos) << r.err;
  }
}

// In a signed setup the blocks end where the certificate table begins; up
// to 7 zero bytes before it align it.
TEST_F(QxarcSetupTest, ASignedSetupEndsItsBlocksAtTheCertificateTable) {
  const fs::path archive = MakeInstallerArchive();
  WriteText(*this / "second" / "extra.txt", "second block\n");
  ASSERT_EQ(Run({"create", "-q", "-C", (*this / "second").string(), (*this / "second.qxa").string(), "."}).code, 0);
  for (const bool pe64 : {false, true}) {
    SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
    size_t entry = 0;
    WriteFile(*this / "stub.exe", MakePeStub(pe64, &entry));
    const fs::path setup = *this / "setup.exe";
    fs::remove(setup);
    ASSERT_EQ(Run({"setup", "--stub", (*this / "stub.exe").string(), "-o", setup.string(), archive.string(),
                   (*this / "second.qxa").string()})
                  .code,
              0);
    // Signed afterwards: padding to 8 bytes, then the table.
    Bytes image = ReadFile(setup);
    while (image.size() % 8 != 0) image.push_back(0);
    const size_t table = image.size();
    const Bytes certificate(0x128, 0xC5);
    image.insert(image.end(), certificate.begin(), certificate.end());
    StoreLE32(&image[entry], static_cast<uint32_t>(table));
    StoreLE32(&image[entry + 4], static_cast<uint32_t>(certificate.size()));
    WriteFile(setup, image);
    Result r = Run({"test", setup.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Archive 2 of 2: "), std::string::npos) << r.out;
    r = Run({"list", setup.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("extra.txt"), std::string::npos) << r.out;

    // Without the table's entry, its bytes read as a block that does not fit.
    StoreLE32(&image[entry + 4], 0);
    WriteFile(setup, image);
    r = Run({"list", setup.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Damaged setup: payload block "), std::string::npos) << r.err;
  }
}

// A signed setup whose certificate table begins where the first payload
// block should (or behind a few zero bytes there) holds no archive, while
// the launcher, which does not read the table, would take the table's bytes
// for that block: every reading command fails and says why.
TEST_F(QxarcSetupTest, ASignedSetupWithoutBlocksBeforeItsTableFails) {
  const fs::path archive = MakeInstallerArchive();
  size_t entry = 0;
  WriteFile(*this / "stub.exe", MakePeStub(false, &entry));
  const fs::path built = *this / "built.exe";
  ASSERT_EQ(Run({"setup", "--stub", (*this / "stub.exe").string(), "-o", built.string(), archive.string()}).code, 0);
  const Bytes setupBytes = ReadFile(built);
  const size_t first = LoadLE32(&setupBytes[0x300 + 8]);  // the patched slot
  ASSERT_EQ(first % 8, 0u);
  for (const size_t zeros : {0u, 4u}) {
    SCOPED_TRACE(std::to_string(zeros) + " zero bytes before the table");
    Bytes image(setupBytes.begin(), setupBytes.begin() + static_cast<std::ptrdiff_t>(first));
    image.insert(image.end(), zeros, 0);
    const Bytes certificate(0x128, 0xC5);
    StoreLE32(&image[entry], static_cast<uint32_t>(image.size()));
    StoreLE32(&image[entry + 4], static_cast<uint32_t>(certificate.size()));
    image.insert(image.end(), certificate.begin(), certificate.end());
    const fs::path setup = *this / "setup.exe";
    WriteFile(setup, image);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"test"},
                                                  std::vector<std::string>{"extract", "-C", (*this / "out").string()}}) {
      SCOPED_TRACE(args[0]);
      std::vector<std::string> line = args;
      line.push_back(setup.string());
      const Result r = Run(line);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("setup.exe: Damaged setup: no payload block before the certificate table at offset " +
                           std::to_string(first + zeros)),
                std::string::npos)
          << r.err;
    }
  }
}

// The same files give the same archive and setup byte for byte, whatever
// order the directories list them in, when they were written, or the time
// zone, once SOURCE_DATE_EPOCH or --mtime fixes the stamps.
TEST_F(QxarcSetupTest, ReproducibleArchivesAndSetups) {
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"b/z.txt", TextBytes(3000)}, {"a.txt", TextBytes(100)}, {"b/a.bin", RandomBytes(500, 3)},
      {"c/d/e.txt", TextBytes(7000)}, {"empty", {}}, {"Installer/QXInstall.exe", TextBytes(20000)}};
  const auto makeTree = [&](const fs::path& root, bool reversed, fs::file_time_type time) {
    std::vector<std::pair<std::string, Bytes>> order = files;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const auto& [name, data] : order) {
      WriteFile(root / name, data);
      fs::last_write_time(root / name, time);
    }
  };
  const auto now = fs::file_time_type::clock::now();
  makeTree(*this / "t1", false, now);
  makeTree(*this / "t2", true, now - std::chrono::hours(24 * 400));
  const std::string epoch = "SOURCE_DATE_EPOCH=1700000000 ";  // 2023-11-14 22:13:20 UTC
  struct Variant {
    std::string env;
    std::vector<std::string> args;
    const char* stamp;  // as list shows it
  };
  const std::vector<Variant> variants = {
      {epoch, {}, "2023-11-14 22:13"},  // both trees are newer: clamped
      {"", {"--mtime", "@1700000000"}, "2023-11-14 22:13"},
      {"", {"--mtime", "2001-02-03T04:05:06"}, "2001-02-03 04:05"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.env + (v.args.empty() ? "" : v.args[1]));
    std::vector<Bytes> archives;
    std::vector<Bytes> setups;
    int run = 0;
    for (const char* tree : {"t1", "t2"}) {
      for (const char* tz : {"TZ=UTC0 ", "TZ=JST-9 "}) {
        for (const char* jobs : {"1", "3"}) {
          const fs::path archive = *this / (Numbered("a", run) + ".qxa");
          const fs::path setup = *this / Numbered("s", run++);
          std::vector<std::string> args = {"create", "-q", "-j", jobs, "-C", (*this / tree).string(), archive.string(),
                                           "."};
          args.insert(args.begin() + 1, v.args.begin(), v.args.end());
          Result r = RunProgram(kQxarc, args, std::string(tz) + v.env);
          ASSERT_EQ(r.code, 0) << r.err;
          r = Run({"setup", "--stub", (kQxarc.parent_path() / "Setup").string(), "-o", setup.string(),
                   archive.string()});
          ASSERT_EQ(r.code, 0) << r.err;
          archives.push_back(ReadFile(archive));
          setups.push_back(ReadFile(setup));
        }
      }
    }
    for (size_t i = 1; i < archives.size(); ++i) {
      EXPECT_TRUE(archives[i] == archives[0]) << "archive " << i << " differs";
      EXPECT_TRUE(setups[i] == setups[0]) << "setup " << i << " differs";
    }
    const Result r = RunProgram(kQxarc, {"list", (*this / "a0.qxa").string()}, "TZ=UTC0 ");
    EXPECT_NE(r.out.find(v.stamp), std::string::npos) << r.out;
  }
  const Result bad = Run({"create", "--mtime", "2001-13-01", (*this / "x.qxa").string(), "."});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("invalid time"), std::string::npos) << bad.err;
}

// SOURCE_DATE_EPOCH only clamps: a file older than the epoch keeps its own
// time, a newer one gets the epoch's.
TEST_F(QxarcSetupTest, SourceDateEpochClampsNewerStampsOnly) {
  const auto at = [](int64_t seconds) {
    return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  };
  WriteText(*this / "tree" / "old.txt", "old\n");
  WriteText(*this / "tree" / "new.txt", "new\n");
  fs::last_write_time(*this / "tree" / "old.txt", at(981173106));   // 2001-02-03 04:05:06 UTC
  fs::last_write_time(*this / "tree" / "new.txt", at(1800000000));  // 2027-01-15 08:00:00 UTC
  const fs::path archive = *this / "a.qxa";
  Result r = RunProgram(kQxarc, {"create", "-q", "-C", (*this / "tree").string(), archive.string(), "."},
                        "TZ=JST-9 SOURCE_DATE_EPOCH=1700000000 ");  // 2023-11-14 22:13:20 UTC
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunProgram(kQxarc, {"list", archive.string()}, "TZ=UTC0 ");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lineOf = [&](const std::string& name) {
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with("  " + name)) return line;
    }
    return std::string();
  };
  EXPECT_NE(lineOf("old.txt").find("2001-02-03 04:05"), std::string::npos) << r.out;
  EXPECT_NE(lineOf("new.txt").find("2023-11-14 22:13"), std::string::npos) << r.out;
}

// "-" reads the archive, or the setup, from standard input.
TEST_F(QxarcSetupTest, ListTestAndExtractReadStandardInput) {
  const fs::path archive = MakeInstallerArchive();
  const fs::path setup = *this / "setup-app";
  ASSERT_EQ(Run({"setup", "-o", setup.string(), archive.string()}).code, 0);
  for (const fs::path& input : {archive, setup}) {
    SCOPED_TRACE(input.filename().string());
    Result r = Run({"list", "-"}, input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("app\\hello.txt"), std::string::npos) << r.out;
    r = Run({"test", "-j", "3", "-"}, input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("4 members OK"), std::string::npos) << r.out;
    const fs::path out = *this / ("out-" + input.filename().string());
    r = Run({"extract", "-C", out.string(), "-"}, input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(out), Tree(*this / "stage"));
  }
  const Result r = Run({"list", "-"}, *this / "stage" / "app" / "hello.txt");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qxarc: standard input: "), std::string::npos) << r.err;
}

TEST_F(QxarcSetupTest, ALockedInstallerIsRefused) {
  const fs::path archive = MakeInstallerArchive({"-k", "4242"});
  const Result r = Run({"setup", "-o", (*this / "out").string(), archive.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("File locked -- valid key required"), std::string::npos) << r.err;
}

// setup --icon, --version-info and --execution-level rewrite the
// resources of a Windows launcher (a hand-made one here); the checksum
// covers the payload; list shows what it wrote.
TEST_F(QxarcSetupTest, ResourceOptionsBrandAWindowsSetup) {
  const fs::path archive = MakeInstallerArchive();
  for (const bool pe64 : {false, true}) {
    SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
    test::PeFixture fixture;
    fixture.Pe64 = pe64;
    WriteFile(*this / "stub.exe", test::MakePeImage(fixture));
    WriteFile(*this / "app.ico", test::MakeIconFile());
    const fs::path setup = *this / "setup.exe";
    fs::remove(setup);
    Result r = Run({"setup", "--stub", (*this / "stub.exe").string(), "--icon", (*this / "app.ico").string(),
                    "--version-info", "ProductName=Demo \xC3\x9C", "--version-info=FileVersion=1.2",
                    "--version-info", "Comments=first", "--version-info", "Comments=a=b", "--version-lang", "0407",
                    "--execution-level", "requireAdministrator", "-o", setup.string(), archive.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes image = ReadFile(setup);
    const auto layout = test::PeLayoutOf(image);
    EXPECT_EQ(layout.Sections, 3) << "the new tree where the stub's was";
    const size_t field = layout.Optional + 64;
    qxarc::TPeChecksum checksum(field);
    checksum.Add(image.data(), image.size());
    EXPECT_EQ(LoadLE32(&image[field]), checksum.Finish());
    r = Run({"list", setup.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("Version information (language 0407, code page 1200): file version 1.2.0.0, product "
                         "version 1.2.0.0\n  ProductName: Demo \xC3\x9C\n  FileVersion: 1.2\n  Comments: a=b\n"
                         "Execution level: requireAdministrator\n\nArchive 1 of 1: block offset "),
              0u)
        << r.out;
    EXPECT_EQ(Run({"test", setup.string()}).code, 0);
  }
}

// A setup made without resource options carries the checksum of the
// finished file too, not the stub's.
TEST_F(QxarcSetupTest, APlainWindowsSetupHasTheChecksumOfTheWholeFile) {
  const fs::path archive = MakeInstallerArchive();
  Bytes stub = test::MakePeImage();
  const size_t field = test::PeLayoutOf(stub).Optional + 64;
  StoreLE32(&stub[field], 0x1234);  // the stub's own
  WriteFile(*this / "stub.exe", stub);
  const fs::path setup = *this / "setup.exe";
  const Result r = Run({"setup", "--stub", (*this / "stub.exe").string(), "-o", setup.string(), archive.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const Bytes image = ReadFile(setup);
  qxarc::TPeChecksum checksum(field);
  checksum.Add(image.data(), image.size());
  EXPECT_EQ(LoadLE32(&image[field]), checksum.Finish());
}

TEST_F(QxarcSetupTest, ResourceOptionsAreCheckedBeforeAnythingIsWritten) {
  const fs::path archive = MakeInstallerArchive();
  WriteFile(*this / "stub.exe", test::MakePeImage());
  const fs::path out = *this / "out.exe";
  const std::string stub = (*this / "stub.exe").string();
  struct Case {
    std::vector<std::string> options;
    int code;
    std::string message;
  };
  Bytes badIcon = test::MakeIconFile();
  badIcon[4] = 0;
  WriteFile(*this / "bad.ico", badIcon);
  const std::string elf = (kQxarc.parent_path() / "Setup").string();
  const Case cases[] = {
      {{"--version-info", "FileVersion=1.2.3.4.5"}, 2,
       "qxarc: FileVersion: \"1.2.3.4.5\" is no version number (one to four numbers of 0 to 65535 separated by "
       "dots, as 1.2 or 1.2.3.4)\n"},
      {{"--version-info", "ProductVersion=70000"}, 2, "\"70000\" is no version number"},
      {{"--version-info", "=x"}, 2, "invalid version information \"=x\" (KEY=VALUE"},
      {{"--version-info", "ProductName"}, 2, "invalid version information \"ProductName\""},
      {{"--version-info", "A=b", "--version-lang", "40900"}, 2, "invalid language \"40900\""},
      {{"--version-lang", "0407"}, 2, "--version-lang needs --version-info"},
      {{"--execution-level", "admin"}, 2, "invalid execution level \"admin\" (asInvoker, highestAvailable or"},
      {{"--icon", (*this / "bad.ico").string()}, 1,
       "qxarc: " + (*this / "bad.ico").string() + ": the icon file holds no images\n"},
      {{"--icon", (*this / "none.ico").string()}, 1, "none.ico"},
      {{"--version-info", "ProductName=\xC3"}, 1, stub + ": the value of ProductName is not valid UTF-8\n"},
      {{"--stub", elf, "--execution-level", "asInvoker"}, 1, "not a Windows program (PE image)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    std::vector<std::string> args = {"setup", "--stub", stub};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", out.string(), archive.string()});
    const Result r = Run(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// No command writes over one of its inputs, whatever path or link names it.
TEST_F(QxarcSetupTest, NoCommandWritesOverItsOwnInput) {
  const fs::path archive = MakeInstallerArchive();
  fs::create_hard_link(archive, *this / "hard.qxa");
  fs::create_symlink(archive, *this / "soft.qxa");
  fs::copy_file(kQxarc.parent_path() / "Setup", *this / "stub");
  WriteFile(*this / "in.bin", TextBytes(5000));
  ASSERT_EQ(Run({"encode", "-m", "LH5", (*this / "in.bin").string(), (*this / "body").string()}).code, 0);
  WriteArchiveWithNames(*this / "t" / "a.qxa", {"a.qxa"});
  const std::string other = (*this / "." / "in.bin").string();

  struct Case {
    std::vector<std::string> args;
    fs::path input;  // must stay as it is
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"setup", "-o", archive.string(), archive.string()}, archive, "refused: the output is the input"},
      {{"setup", "-o", (*this / "hard.qxa").string(), archive.string()}, archive, "refused: the output is the input"},
      {{"setup", "-o", (*this / "soft.qxa").string(), archive.string()}, archive, "refused: the output is the input"},
      {{"setup", "--stub", (*this / "stub").string(), "-o", (*this / "stub").string(), archive.string()},
       *this / "stub", "refused: the output is the input"},
      {{"encode", "-m", "LH5", (*this / "in.bin").string(), other}, *this / "in.bin",
       "refused: the output is the input"},
      {{"decode", "-m", "LH5", "-s", "5000", (*this / "body").string(), (*this / "body").string()}, *this / "body",
       "refused: the output is the input"},
      {{"create", "-C", dir_.string(), (*this / "soft.qxa").string(), "app.qxa"}, archive,
       "refused: it is the archive being written"},
      {{"extract", "-f", "-C", (*this / "t").string(), (*this / "t" / "a.qxa").string()}, *this / "t" / "a.qxa",
       "is the archive being read; not overwritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    const Bytes before = ReadFile(c.input);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(c.input), before);
  }
  EXPECT_EQ(fs::hard_link_count(archive), 2u);
  EXPECT_TRUE(fs::is_symlink(*this / "soft.qxa"));

  // Met while walking a directory, the archive being replaced is left out.
  const fs::path self = *this / "stage" / "self.qxa";
  fs::copy_file(archive, self);
  const Result r = Run({"create", "-C", (*this / "stage").string(), self.string(), "."});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("self.qxa: skipped: the archive being written"), std::string::npos) << r.err;
  const std::string listing = Run({"list", self.string()}).out;
  EXPECT_NE(listing.find("app\\hello.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("self.qxa"), std::string::npos) << listing;

  // Standard output redirected into the tree being packed is that archive.
  const fs::path redirected = *this / "stage" / "out.qxa";
  const std::string err = (*this / "err").string();
  const auto createInto = [&](const std::string& paths) {
    const std::string command = ShellQuote(kQxarc.string()) + " create -q -C " + ShellQuote((*this / "stage").string()) +
                                " - " + paths + " >" + ShellQuote(redirected.string()) + " 2>" + ShellQuote(err);
    return WEXITSTATUS(std::system(command.c_str()));
  };
  EXPECT_EQ(createInto("."), 0);
  EXPECT_EQ(ReadText(err), "qxarc: " + redirected.string() + ": skipped: the archive being written\n");
  const std::string packed = Run({"list", redirected.string()}).out;
  EXPECT_NE(packed.find("app\\hello.txt"), std::string::npos) << packed;
  EXPECT_EQ(packed.find("out.qxa"), std::string::npos) << packed;
  EXPECT_EQ(createInto("out.qxa"), 1);
  EXPECT_EQ(ReadText(err), "qxarc: " + redirected.string() +
                               ": refused: it is the archive being written (standard output)\n"
                               "qxarc: standard output: not written: 1 file cannot be archived\n");
}

// A pipe, a device or a link named as the output is written to or through,
// never replaced, with the bytes a regular file gets at every job count: one
// thread cannot seek back to a member's header there.
TEST_F(QxarcSetupTest, OutputsThatAreNoRegularFileAreWrittenThroughNeverReplaced) {
  const fs::path archive = MakeInstallerArchive();
  const fs::path stage = *this / "stage";
  WriteFile(stage / "big.txt", LetterBytes(2 << 20, 5));  // far more than the output's buffer
  const fs::path reference = *this / "reference.qxa";
  ASSERT_EQ(Run({"create", "-q", "-C", stage.string(), reference.string(), "."}).code, 0);
  const fs::path setupReference = *this / "reference-setup";
  ASSERT_EQ(Run({"setup", "-q", "-o", setupReference.string(), archive.string()}).code, 0);

  const fs::path fifo = *this / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = *this / "target";
  const fs::path link = *this / "link";
  fs::create_symlink(target, link);
  const fs::path toStdout = *this / "stdout-link";
  fs::create_symlink("/proc/self/fd/1", toStdout);
  const fs::path got = *this / "got";
  const std::string err = (*this / "err").string();
  // Runs qxarc with its standard output in got, a reader copying the FIFO
  // into got beside it.
  const auto run = [&](const std::vector<std::string>& args, bool readFifo) {
    std::string command = readFifo ? "cat " + ShellQuote(fifo.string()) + " >" + ShellQuote(got.string()) + " & " : "";
    command += ShellQuote(kQxarc.string());
    // Appended piece by piece: GCC 12 at -O3 misreads "text" + a temporary.
    for (const auto& arg : args) command.append(" ").append(ShellQuote(arg));
    command.append(" 2>").append(ShellQuote(err));
    if (!readFifo) command.append(" >").append(ShellQuote(got.string()));
    command += "; status=$?; wait; exit $status";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(err);
  };
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const std::vector<std::string> create = {"create", "-q", "-j", jobs, "-C", stage.string()};
    const auto createTo = [&](const fs::path& output) {
      std::vector<std::string> args = create;
      args.push_back(output.string());
      args.push_back(".");
      return args;
    };
    run(createTo(fifo), true);
    EXPECT_TRUE(ReadFile(got) == ReadFile(reference)) << "FIFO";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    WriteText(target, "old archive\n");
    run(createTo(link), false);
    EXPECT_TRUE(ReadFile(target) == ReadFile(reference)) << "link to a file";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));

    run(createTo(toStdout), false);
    EXPECT_TRUE(ReadFile(got) == ReadFile(reference)) << "link to standard output";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(toStdout)));

    run(createTo("/dev/null"), false);
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
  }
  fs::remove(target);
  run({"setup", "-q", "-o", link.string(), archive.string()}, false);
  EXPECT_TRUE(ReadFile(target) == ReadFile(setupReference)) << "setup through a dangling link";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  run({"setup", "-q", "-o", fifo.string(), archive.string()}, true);
  EXPECT_TRUE(ReadFile(got) == ReadFile(setupReference)) << "setup into a FIFO";
  run({"setup", "-q", "-o", toStdout.string(), archive.string()}, false);
  EXPECT_TRUE(ReadFile(got) == ReadFile(setupReference)) << "setup through a link to standard output";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(toStdout)));
}

// ---------------------------------------------------------------------------
// Members on several threads

// Any job count and any buffer budget give the archive, the lines and the
// failures of a one-thread run.
TEST_F(QxarcTest, ParallelRunsMatchOneThreadByteForByte) {
  // Many members of mixed kinds and sizes, so that later members finish
  // before earlier ones.
  const fs::path src = *this / "tree";
  for (int i = 0; i < 60; ++i) {
    const std::string name = Numbered("d", i % 7) + "/" + Numbered("f", i);
    const size_t size = static_cast<size_t>((i * 7919) % 50000) + (i % 9 == 0 ? 300000 : 0);
    WriteFile(src / (name + (i % 3 == 0 ? ".bin" : ".txt")),
              i % 3 == 0 ? RandomBytes(size, static_cast<uint32_t>(i)) : TextBytes(size));
  }
  WriteFile(src / "empty", {});
  const auto tree = Tree(src);
  struct Variant {
    const char* jobs;
    const char* budget;  // QXARC_BUFFER_BYTES; "" for the default
  };
  // A budget of 1,000 bytes sends most bodies through temporary files.
  const std::vector<Variant> variants = {{"1", ""}, {"3", ""}, {"4", "1000"}};
  for (const char* method : {"LH5", "LZH", "NON"}) {
    std::string first;
    std::string firstLines;
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(method) + " -j" + v.jobs + " budget " + v.budget);
      const std::string env = *v.budget != '\0' ? std::string("QXARC_BUFFER_BYTES=") + v.budget + " " : "";
      const fs::path archive = *this / (std::string("a") + v.jobs + ".qxa");
      Result r = RunProgram(kQxarc, {"create", "-m", method, "-j", v.jobs, "-C", src.string(), archive.string(), "."},
                            env);
      ASSERT_EQ(r.code, 0) << r.err;
      const Bytes bytes = ReadFile(archive);
      const std::string text(bytes.begin(), bytes.end());
      if (first.empty()) {
        first = text;
        firstLines = r.out;
      }
      EXPECT_TRUE(text == first) << "archive differs";
      EXPECT_EQ(r.out, firstLines);

      r = RunProgram(kQxarc, {"test", "-j", v.jobs, archive.string()}, env);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("61 members OK"), std::string::npos) << r.out;
      const fs::path out = *this / (std::string("out-") + method + v.jobs);
      r = RunProgram(kQxarc, {"extract", "-j", v.jobs, "-C", out.string(), archive.string()}, env);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(Tree(out) == tree);
    }
  }

  // Damaged members: every job count reports the same failures in archive
  // order, with the same lines.
  const fs::path archive = *this / "a1.qxa";
  ASSERT_EQ(Run({"create", "-q", "-m", "NON", "-j", "1", "-C", src.string(), archive.string(), "."}).code, 0);
  Bytes damaged = ReadFile(archive);
  for (size_t at : {damaged.size() / 5, damaged.size() / 2, damaged.size() - 10}) damaged[at] ^= 0x41;
  WriteFile(archive, damaged);
  std::string testLines;
  std::string extractErrors;
  for (const char* jobs : {"1", "2", "5"}) {
    SCOPED_TRACE(std::string("damaged, -j") + jobs);
    Result r = Run({"test", "-j", jobs, archive.string()});
    EXPECT_EQ(r.code, 1);
    if (testLines.empty()) testLines = r.out + r.err;
    EXPECT_EQ(r.out + r.err, testLines);
    size_t failedLines = 0;
    const std::string lines = "\n" + r.out;
    for (size_t at = lines.find("\nFAILED  "); at != std::string::npos; at = lines.find("\nFAILED  ", at + 1)) {
      ++failedLines;
    }
    EXPECT_EQ(failedLines, 3u) << r.out;
    const fs::path out = *this / (std::string("damaged") + jobs);
    r = Run({"extract", "-q", "-j", jobs, "-C", out.string(), archive.string()});
    EXPECT_EQ(r.code, 1);
    if (extractErrors.empty()) extractErrors = r.err;
    EXPECT_EQ(r.err, extractErrors);
    EXPECT_EQ(Tree(out).size(), tree.size() - 3);
  }
}

// Members that land on one file (names that differ only in the separator,
// or in case on a system that ignores it, as archives of other writers may
// hold) are written in archive order: the last one wins.
TEST_F(QxarcTest, ParallelExtractWritesMembersOfOneFileInArchiveOrder) {
  std::vector<test::RawMember> members;
  for (int i = 0; i < 12; ++i) {
    const std::string name = i % 2 == 0 ? "d\\same.txt" : "d/same.txt";
    members.push_back({name, test::ToBytes(std::string(static_cast<size_t>(40000 - i * 3000), static_cast<char>('a' + i)))});
  }
  const fs::path archive = *this / "a.qxa";
  WriteFile(archive, test::BuildArchive(members));
  for (const char* jobs : {"1", "4"}) {
    const fs::path out = *this / (std::string("out") + jobs);
    const Result r = Run({"extract", "-q", "-f", "-j", jobs, "-C", out.string(), archive.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(out), (std::map<std::string, Bytes>{{"d/same.txt", members.back().Body}})) << jobs;
  }
}

// Whatever the job count, extraction has the effects of one thread, in
// archive order: a member whose folder is an earlier member's file, or
// whose file is an earlier member's folder, meets what one thread leaves and
// fails as it does.
TEST_F(QxarcTest, ParallelExtractMeetsWhatOneThreadLeaves) {
  // The earlier member is the large one, so that a later one written at
  // once would come first.
  const Bytes big = RandomBytes(3 << 20, 11);
  const Bytes small = test::ToBytes("small");
  struct Case {
    std::vector<test::RawMember> members;
    std::map<std::string, Bytes> tree;  // what one thread leaves
    std::string failure;                // in the one line on stderr
  };
  const std::string a = (*this / "out" / "a").string();
  const std::vector<Case> cases = {
      {{{"a", big}, {"a\\b", small}}, {{"a", big}}, "a\\b: refused: \"" + a + "\" exists and is not a directory"},
      // A folds to the folder a, and waits too.
      {{{"a\\b", big}, {"A", small}, {"a", small}}, {{"a/b", big}, {"A", small}}, a + ": is a directory"},
      {{{"d\\x", big}, {"d\\w", small}, {"d\\x\\y\\z", small}},
       {{"d/x", big}, {"d/w", small}},
       "d\\x\\y\\z: refused: "},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const fs::path archive = *this / "a.qxa";
    WriteFile(archive, test::BuildArchive(cases[c].members));
    std::string first;
    for (const char* jobs : {"1", "2", "4"}) {
      SCOPED_TRACE(std::to_string(c) + " -j" + jobs);
      // One target for all, so that the messages are alike.
      fs::remove_all(*this / "out");
      const Result r = Run({"extract", "-q", "-j", jobs, "-C", (*this / "out").string(), archive.string()});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(Tree(*this / "out"), cases[c].tree);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(cases[c].failure), std::string::npos) << r.err;
      if (first.empty()) first = r.err;
      EXPECT_EQ(r.err, first);
    }
  }
}

// Of two files that fail, the earlier in archive order is reported, however
// the threads finish.
TEST_F(QxarcTest, ParallelCreateReportsTheEarliestFailure) {
  const char* unstable = "/proc/version";
  std::error_code ec;
  if (!fs::is_regular_file(unstable, ec) || fs::file_size(unstable, ec) == ReadFile(unstable).size()) {
    GTEST_SKIP() << "no file whose size differs from its content";
  }
  const fs::path src = *this / "src";
  WriteFile(src / "a big.txt", TextBytes(2000000));
  fs::create_directories(src);
  fs::create_symlink(unstable, src / "b first");
  WriteFile(src / "c.txt", TextBytes(1000));
  fs::create_symlink(unstable, src / "d second");
  for (const char* jobs : {"1", "4"}) {
    const Result r = Run({"create", "-q", "-j", jobs, "-C", src.string(), (*this / "a.qxa").string(), "."});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qxarc: " + (src / "b first").string() + ": file changed while it was read\n") << jobs;
    EXPECT_FALSE(fs::exists(*this / "a.qxa"));
  }
}

// ---------------------------------------------------------------------------
// Member names in the installer's code page

// The member names an archive stores, as bytes, in archive order.
std::vector<std::string> StoredNames(const fs::path& archive) {
  TQXInstCompress component;
  TArchiveReader reader(archive.string(), component, kStrictReading);
  std::vector<std::string> names;
  while (reader.Next()) names.push_back(reader.Member().Name);
  return names;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class QxarcCodePageTest : public QxarcTest {
 protected:
  // qxarc in a UTF-8 locale, where names in UTF-8 are shown as they are.
  Result RunUtf8(const std::vector<std::string>& args) { return RunProgram(kQxarc, args, "LC_ALL=C.UTF-8 "); }
};

struct StoredNameCase {
  std::string File;    // below the source directory, "/" between folders
  std::string Stored;  // the member name's bytes in the code page
};

// A trail byte 5C or an ASCII letter in 932 must neither split a name nor
// be folded: "表" is 95 5C, "ア" 83 41.
TEST_F(QxarcCodePageTest, NamesRoundTripThroughTheirCodePage) {
  const std::vector<std::pair<std::string, std::vector<StoredNameCase>>> cases = {
      {"1252", {{"Überblick.txt", "\xDC" "berblick.txt"}, {"Ordner/naïve.txt", "Ordner\\na\xEFve.txt"}}},
      {"932",
       {{"表.txt", "\x95\x5C.txt"}, {"日本/表", "\x93\xFA\x96\x7B\\\x95\x5C"}, {"ア.txt", "\x83\x41.txt"}}},
      {"1251", {{"Привет.txt", "\xCF\xF0\xE8\xE2\xE5\xF2.txt"}}},
      {"utf-8", {{"日本.txt", "日本.txt"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [codePage, names] = cases[i];
    SCOPED_TRACE("code page " + codePage);
    const fs::path src = *this / Numbered("src", static_cast<int>(i));
    const fs::path out = *this / Numbered("out", static_cast<int>(i));
    const std::string archive = (*this / Numbered("a", static_cast<int>(i))).string();
    std::vector<std::string> expected;
    for (const auto& name : names) {
      WriteText(src / name.File, name.File + "\n");
      expected.push_back(name.Stored);
    }
    Result r = RunUtf8({"create", "--codepage", codePage, "-C", src.string(), archive, "."});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Sorted(StoredNames(archive)), Sorted(expected));

    r = RunUtf8({"list", "--codepage", codePage, archive});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& name : names) {
      std::string shown = name.File;
      std::replace(shown.begin(), shown.end(), '/', '\\');
      EXPECT_NE(r.out.find("  " + shown + "\n"), std::string::npos) << shown << "\n" << r.out;
    }
    r = RunUtf8({"test", "--codepage", codePage, archive});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("OK      " + names[0].File), std::string::npos) << r.out;

    r = RunUtf8({"extract", "--codepage", codePage, "-C", out.string(), archive});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(out), Tree(src));
    // A member asked for by its name here.
    r = RunUtf8({"extract", "--codepage", codePage, "-C", (out / "one").string(), archive, names.back().File});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(out / "one").size(), 1u);
    EXPECT_EQ(ReadText(out / "one" / names.back().File), names.back().File + "\n");
  }
}

TEST_F(QxarcCodePageTest, NamesTheCodePageCannotTellApartOrHoldAreRefused) {
  struct Case {
    const char* codePage;
    std::vector<std::string> files;
    std::string refused;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"1252", {"日本.txt"}, "日本.txt", "refused: the name holds \"日\" (U+65E5), which code page 1252 cannot hold"},
      {"1251", {"ok.txt", "Überblick.txt"}, "Überblick.txt", "\"Ü\" (U+00DC), which code page 1251 cannot hold"},
      {"932", {"x/Ü"}, "x/Ü", "(U+00DC), which code page 932 cannot hold"},  // no best fit "U"
      // Stored as the bytes of other characters: ..\..\x.txt, a\b.txt, a~b.txt.
      {"932", {"..¥..¥x.txt"}, "..¥..¥x.txt", "refused: the name holds \"¥\" (U+00A5), which code page 932 "
                                               "stores as 0x5C, read back as \"\\\" (U+005C)"},
      {"932", {"a¥b.txt"}, "a¥b.txt", "\"¥\" (U+00A5), which code page 932 stores as 0x5C"},
      {"932", {"a‾b.txt"}, "a‾b.txt", "\"‾\" (U+203E), which code page 932 stores as 0x7E, read back as \"~\""},
      {"1252", {"\xFF.txt"}, "", "refused: the name is not valid UTF-8 (byte 0xFF at offset 0), so it cannot be "
                                 "converted to code page 1252"},
      // Different text, but the installer compares bytes folding a-z.
      {"932", {"ア.txt", "ヂ.txt"}, "ヂ.txt", "is stored in code page 932 as bytes that the installer cannot tell"},
      // Equal text under ASCII case folding.
      {"1252", {"Ü.TXT", "Ü.txt"}, "Ü.txt", "matches that of"},
  };
  const std::string archive = (*this / "a.qxa").string();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reason);
    const fs::path src = *this / Numbered("src", static_cast<int>(i));
    for (const auto& file : c.files) WriteText(src / file, "x\n");
    const Result r = RunUtf8({"create", "--codepage", c.codePage, "-C", src.string(), archive, "."});
    EXPECT_EQ(r.code, 1);
    if (!c.refused.empty()) {
      EXPECT_NE(r.err.find("qxarc: " + (src / c.refused).string() + ": refused: "), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not written: 1 file cannot be archived"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(archive));
  }
  const Result r = RunUtf8({"create", "--codepage", "1259", archive, "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("unknown code page \"1259\" (use 437, 850, 874, 932"), std::string::npos) << r.err;
}

// Names that the installer tells apart (it folds a-z only) but a Windows
// file system takes for one file are stored, with a warning.
TEST_F(QxarcCodePageTest, NamesEqualUnderTheCodePagesCaseAreWarnedOf) {
  struct Case {
    const char* codePage;
    std::vector<std::string> files;
    std::string warned;  // the second name, when warned of
  };
  const std::vector<Case> cases = {
      {"1252", {"Ä.txt", "ä.txt"}, "ä.txt"},
      {"1252", {"dir/ÿ", "dir/Ÿ"}, "dir/Ÿ"},  // 0xFF and 0x9F
      {"1251", {"ПРИВЕТ.txt", "Привет.txt"}, "Привет.txt"},
      {"1252", {"a/Ä.txt", "b/ä.txt"}, ""},
  };
  const std::string archive = (*this / "a.qxa").string();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.files[1]);
    const fs::path src = *this / Numbered("src", static_cast<int>(i));
    for (const auto& file : c.files) WriteText(src / file, file + "\n");
    const Result r = RunUtf8({"create", "-q", "--codepage", c.codePage, "-C", src.string(), archive, "."});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(StoredNames(archive).size(), 2u);
    if (c.warned.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    std::string member = c.warned;
    std::replace(member.begin(), member.end(), '/', '\\');
    EXPECT_EQ(r.err, "qxarc: warning: " + (src / c.warned).string() + ": the member name \"" + member +
                         "\" differs from that of " + (src / c.files[0]).string() +
                         " only in the case of letters of code page " + c.codePage +
                         "; a Windows file system holds both as one file\n");
  }
}

// 81, 8D, 8F, 90 and 9D are no characters of 1252.
TEST_F(QxarcCodePageTest, StoredNamesThatDoNotDecodeFailTheirMember) {
  const fs::path src = *this / "src";
  WriteText(src / "ok.txt", "fine\n");
  for (const char* name : {"\x81.txt", "a\x8D", "\x8F", "\x90", "\x9D"}) WriteText(src / name, "odd\n");
  const std::string archive = (*this / "a.qxa").string();
  ASSERT_EQ(RunUtf8({"create", "-q", "-C", src.string(), archive, "."}).code, 0);

  Result r = RunUtf8({"list", "--codepage", "1252", archive});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  \\201.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  a\\215\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ok.txt\n"), std::string::npos) << r.out;

  r = RunUtf8({"test", "--codepage", "1252", archive});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("OK      ok.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAILED  \\201.txt: the name does not decode in code page 1252 (byte 0x81 at offset 0)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FAILED  a\\215: the name does not decode in code page 1252 (byte 0x8D at offset 1)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("5 of 6 members failed"), std::string::npos) << r.err;
  EXPECT_EQ(RunUtf8({"test", archive}).code, 0);  // as bytes, nothing is wrong

  r = RunUtf8({"extract", "--codepage", "1252", "-C", (*this / "out").string(), archive});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qxarc: " + archive + ": \\220: the name does not decode in code page 1252"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Tree(*this / "out"), (std::map<std::string, Bytes>{{"ok.txt", Bytes{'f', 'i', 'n', 'e', '\n'}}}));

  // A setup's archives must be read in the code page named.
  r = RunUtf8({"setup", "--codepage", "1252", "--stub", (kQxarc.parent_path() / "Setup").string(), "-o",
               (*this / "setup").string(), archive});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("does not decode in code page 1252"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*this / "setup"));
}

// Without --codepage the bytes are stored as they are, as before; a name
// beyond ASCII is warned of once, even under -q.
TEST_F(QxarcCodePageTest, NamesStoredAsTheirBytesAreWarnedOfOnce) {
  const fs::path src = *this / "src";
  for (const char* name : {"a.txt", "Überblick.txt", "ä.txt"}) WriteText(src / name, "x\n");
  const std::string archive = (*this / "a.qxa").string();
  Result r = RunUtf8({"create", "-q", "-C", src.string(), archive, "."});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "qxarc: warning: " + (src / "Überblick.txt").string() +
                       ": the name holds bytes above 0x7F, stored as they are (UTF-8 here); an installer reads "
                       "names in its Windows code page: give it with --codepage CP (e.g. 1252) to store names that "
                       "it reads as written here\n");
  EXPECT_EQ(Sorted(StoredNames(archive)), Sorted({"a.txt", "Überblick.txt", "ä.txt"}));

  r = RunUtf8({"create", "-q", "--codepage", "1252", "-C", src.string(), archive, "."});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = RunUtf8({"create", "-C", src.string(), archive, "a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}


// Memory

// A compressed body goes into the archive, or into a job's temporary file,
// once it passes a fixed amount: create holds the buffer budget and a fixed
// amount per job, however large the files. (Before, each job held its whole
// body: these runs needed 55 and 59 MiB.)
TEST_F(QxarcTest, CreateHoldsTheBudgetAndAFixedAmountPerJobWhateverTheFileSizes) {
#ifdef QX_TEST_SANITIZED
  GTEST_SKIP() << "address space limits cannot run under the sanitizers";
#endif
  // Noise: each body grows to the file's size before it is stored instead.
  const fs::path src = *this / "src";
  WriteFile(src / "big.bin", RandomBytes(17 << 20, 1));
  for (int i = 0; i < 3; ++i) WriteFile(src / Numbered("f", i), RandomBytes(3 << 20, static_cast<uint32_t>(i + 2)));
  int64_t stored = TArchiveHeader::kSize;
  for (const auto& [name, bytes] : Tree(src)) {
    stored += TMemberHeader::kSize + static_cast<int64_t>(name.size() + bytes.size());
  }
  Bytes first;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j") + jobs);
    const fs::path archive = *this / (std::string("a") + jobs + ".qxa");
    const Result r = RunWithin(24, {"create", "-q", "-j", jobs, "-C", src.string(), archive.string(), "."},
                               "QXARC_BUFFER_BYTES=1048576 ");
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes bytes = ReadFile(archive);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), stored);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << "archive differs";
  }
  EXPECT_EQ(Run({"test", "-q", (*this / "a4.qxa").string()}).code, 0);

  // Files that fit the budget one by one, far more than it together: the
  // members packed while the walk goes on stay within it as well.
  const fs::path many = *this / "many";
  for (int i = 0; i < 40; ++i) WriteFile(many / Numbered("m", i), RandomBytes(1 << 20, static_cast<uint32_t>(i + 9)));
  const Result r = RunWithin(24, {"create", "-q", "-j", "4", "-C", many.string(), (*this / "m.qxa").string(), "."},
                             "QXARC_BUFFER_BYTES=4194304 ");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run({"test", "-q", (*this / "m.qxa").string()}).code, 0);
}

// test and extract walk the members as they go, with a bounded window
// ahead: memory does not grow with the number of members. (Before, they
// held the whole list: 26 to 40 MiB for these runs.)
TEST_F(QxarcTest, ReadingManyMembersHoldsAWindowNotTheList) {
#ifdef QX_TEST_SANITIZED
  GTEST_SKIP() << "address space limits cannot run under the sanitizers";
#endif
  // Empty members that all name one file, then one with a byte.
  std::vector<test::RawMember> members(100000, test::RawMember("a", {}));
  members.emplace_back("a", test::ToBytes("x"));
  const fs::path archive = *this / "many.qxa";
  WriteFile(archive, test::BuildArchive(members));
  members.clear();
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j") + jobs);
    Result r = RunWithin(20, {"test", "-j", jobs, archive.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n100001 members OK\n"), std::string::npos);
    // -n keeps the file the first member wrote.
    const fs::path out = *this / (std::string("out") + jobs);
    r = RunWithin(20, {"extract", "-q", "-n", "-j", jobs, "-C", out.string(), archive.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(out), (std::map<std::string, Bytes>{{"a", {}}}));
  }
}

}  // namespace
}  // namespace qx

#endif  // QX_QXARC_PATH
