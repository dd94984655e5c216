// qxarc's resource writer: option sets rewritten into a hand-made image and
// read back by the tool's own reader; the image's layout after the rewrite;
// icon files and version numbers it refuses; the PE checksum.
#include "qxarc/pe_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "archive/archive_format.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "tools/pe_fixture.h"

namespace qx::qxarc {
namespace {

using Bytes = std::vector<uint8_t>;
using test::MakeIconFile;
using test::MakePeImage;
using test::PeFixture;
using test::PeLayoutOf;

TResourceTree ReadBack(const Bytes& image) {
  TMemoryStream stream(image);
  auto tree = ReadResources(stream);
  EXPECT_TRUE(tree.has_value());
  return tree.value_or(TResourceTree{});
}

const TResource* Find(const TResourceTree& tree, uint16_t type, uint16_t name) {
  for (const TResource& r : tree) {
    if (!r.Type.IsText() && r.Type.Id == type && !r.Name.IsText() && r.Name.Id == name) return &r;
  }
  return nullptr;
}

// The reason raised; any other exception is a failure of its own, not an
// abort of the whole run.
std::string ExceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("(not a reason: ") + error.what() + ")";
  }
  return "(nothing raised)";
}

std::string SectionName(const uint8_t* header) {
  return std::string(reinterpret_cast<const char*>(header), strnlen(reinterpret_cast<const char*>(header), 8));
}

// What a rewrite must leave true of the image: its sections ascending and
// adjacent; one section named .rsrc, holding the resource directory and
// nothing else, where the launcher's was (or before the relocations); the
// relocation section last, as it was but for its address; SizeOfImage and
// SizeOfInitializedData following; everything else of the old image as it
// was (the import directory and the marker among it).
void ExpectSoundLayout(const Bytes& before, const Bytes& after) {
  const auto b = PeLayoutOf(before);
  const auto a = PeLayoutOf(after);
  const bool hadResources = LoadLE32(&before[b.Directories + 20]) != 0;
  ASSERT_EQ(a.Sections, b.Sections + (hadResources ? 0 : 1));
  const uint16_t place = hadResources ? 1 : b.Sections - 1;  // the launcher's, or before the relocations
  uint32_t expectedAddress = 0x1000, expectedRaw = 0x400;  // behind the headers
  int resourceSections = 0;
  for (uint16_t i = 0; i < a.Sections; ++i) {
    const uint8_t* s = &after[a.SectionTable + 40u * i];
    SCOPED_TRACE("section " + std::to_string(i));
    EXPECT_EQ(LoadLE32(s + 12), expectedAddress);
    EXPECT_EQ(LoadLE32(s + 20), expectedRaw);
    if (SectionName(s) == ".rsrc") {
      ++resourceSections;
      EXPECT_EQ(i, place);
      EXPECT_EQ(LoadLE32(&after[a.Directories + 16]), LoadLE32(s + 12)) << "resource directory";
      EXPECT_EQ(LoadLE32(&after[a.Directories + 20]), LoadLE32(s + 8));
    }
    expectedAddress += (LoadLE32(s + 8) + 0xFFF) & ~0xFFFu;
    expectedRaw += LoadLE32(s + 16);
  }
  EXPECT_EQ(resourceSections, 1);
  EXPECT_EQ(after.size(), expectedRaw);
  EXPECT_EQ(LoadLE32(&after[a.Optional + 56]), expectedAddress) << "SizeOfImage";
  const uint8_t* rsrc = &after[a.SectionTable + 40u * place];
  const uint32_t oldRaw = hadResources ? LoadLE32(&before[b.SectionTable + 40 + 16]) : 0;
  EXPECT_EQ(LoadLE32(&after[a.Optional + 8]), LoadLE32(&before[b.Optional + 8]) - oldRaw + LoadLE32(rsrc + 16));
  EXPECT_EQ(LoadLE32(&after[a.Optional + 64]), 0u) << "the checksum waits for the payload";
  // The relocations moved as they were, their directory entry with them.
  const uint8_t* relocBefore = &before[b.SectionTable + 40u * (b.Sections - 1)];
  const uint8_t* relocAfter = &after[a.SectionTable + 40u * (a.Sections - 1)];
  EXPECT_EQ(SectionName(relocAfter), ".reloc");
  EXPECT_EQ(LoadLE32(&after[a.Directories + 40]), LoadLE32(relocAfter + 12));
  EXPECT_EQ(LoadLE32(&after[a.Directories + 44]), LoadLE32(&before[b.Directories + 44]));
  EXPECT_TRUE(std::equal(&before[LoadLE32(relocBefore + 20)], &before[LoadLE32(relocBefore + 20)] + 0x200,
                         &after[LoadLE32(relocAfter + 20)]));

  // The rest: the headers but for the changed fields and section headers,
  // the sections before the resources.
  const size_t kept = LoadLE32(rsrc + 20);
  ASSERT_LE(kept, after.size());
  Bytes old(after.begin(), after.begin() + static_cast<long>(kept));
  for (size_t field : {a.Optional + 8, a.Optional + 56, a.Directories + 16, a.Directories + 20, a.Directories + 40}) {
    std::copy_n(&before[field], 4, &old[field]);
  }
  old[a.Optional - 20 + 2] = before[a.Optional - 20 + 2];
  std::fill_n(&old[a.SectionTable + 40u * place], 40u * (a.Sections - place), 0);
  Bytes expected(before.begin(), before.begin() + static_cast<long>(kept));
  std::fill_n(&expected[b.SectionTable + 40u * place], 40u * (b.Sections - place), 0);
  EXPECT_TRUE(old == expected) << "bytes of the old image changed";
}

TEST(PeResourcesTest, OptionSetsReadBackAsWritten) {
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x84\xA2 \xF0\x9F\x93\xA6";  // two- to four-byte sequences
  struct Case {
    const char* name;
    bool pe64;
    bool stubResources;
    bool icon;
    std::vector<std::pair<std::string, std::string>> strings;
    uint16_t language;
    std::string level;
    std::array<uint16_t, 4> fileVersion, productVersion;
  };
  const Case cases[] = {
      {"icon alone", false, true, true, {}, 0x0409, "", {}, {}},
      {"version alone", true, true, false,
       {{"ProductName", utf8}, {"FileVersion", "1.2"}, {"Comments", ""}, {"Own key", "x=y"}}, 0x0409, "",
       {1, 2, 0, 0}, {1, 2, 0, 0}},
      {"level alone", false, true, false, {}, 0x0409, "requireAdministrator", {}, {}},
      {"everything, German", true, true, true,
       {{"FileVersion", "65535.0.7.1"}, {"ProductVersion", "3"}, {"CompanyName", "Example"}}, 0x0407,
       "highestAvailable", {65535, 0, 7, 1}, {3, 0, 0, 0}},
      {"a stub without resources", false, false, true, {{"ProductVersion", "2.5.1"}}, 0x0409, "requireAdministrator",
       {2, 5, 1, 0}, {2, 5, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeFixture fixture;
    fixture.Pe64 = c.pe64;
    fixture.WithResources = c.stubResources;
    const Bytes before = MakePeImage(fixture);
    TResourceOptions options;
    if (c.icon) options.Icon = MakeIconFile();
    options.VersionStrings = c.strings;
    options.VersionLanguage = c.language;
    options.ExecutionLevel = c.level;
    Bytes image = before;
    RewriteResources(image, options);
    ExpectSoundLayout(before, image);
    const TResourceTree tree = ReadBack(image);

    // The stub's own resources stay.
    size_t expected = c.stubResources ? 2 : 0;
    if (c.stubResources) {
      ASSERT_TRUE(tree[0].Type.IsText());
      EXPECT_TRUE(tree[0].Type.Text == u"CUSTOM" && tree[0].Name.Text == u"Data");
      EXPECT_EQ(tree[0].Data, (Bytes{1, 2, 3, 4, 5}));
    }
    const TResource* manifest = Find(tree, kResourceManifest, 1);
    if (c.stubResources || !c.level.empty()) {
      ASSERT_NE(manifest, nullptr);
      EXPECT_EQ(ManifestExecutionLevel(manifest->Data), c.level.empty() ? "asInvoker" : c.level);
      expected += c.stubResources ? 0 : 1;
    }
    if (c.icon) {
      const Bytes ico = MakeIconFile();
      const auto images = ParseIconFile(ico);
      const TResource* group = Find(tree, kResourceGroupIcon, 1);
      ASSERT_NE(group, nullptr);
      ASSERT_EQ(group->Data.size(), 6u + 14 * images.size());
      EXPECT_EQ(LoadLE16(&group->Data[2]), 1);
      EXPECT_EQ(LoadLE16(&group->Data[4]), images.size());
      for (size_t i = 0; i < images.size(); ++i) {
        const uint8_t* e = &group->Data[6 + 14 * i];
        const TResource* icon = Find(tree, kResourceIcon, LoadLE16(e + 12));
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->Data, images[i].Data);
        EXPECT_EQ(e[0], images[i].Width);
        EXPECT_EQ(LoadLE16(e + 4), 1);
        EXPECT_EQ(LoadLE16(e + 6), 32);
        EXPECT_EQ(LoadLE32(e + 8), images[i].Data.size());
        EXPECT_EQ(icon->Language, c.language);
      }
      expected += 1 + images.size();
    }
    const TResource* version = Find(tree, kResourceVersion, 1);
    EXPECT_EQ(version != nullptr, !c.strings.empty());
    if (version != nullptr) {
      EXPECT_EQ(version->Data.size() % 4, 0u);
      const auto info = ParseVersionInfo(version->Data);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->Language, c.language);
      EXPECT_EQ(info->CodePage, 1200);
      EXPECT_EQ(info->Strings, c.strings);
      EXPECT_EQ(info->FileVersion, c.fileVersion);
      EXPECT_EQ(info->ProductVersion, c.productVersion);
      ++expected;
    }
    EXPECT_EQ(tree.size(), expected);
  }
}

TEST(PeResourcesTest, TheLevelIsTheOnlyChangeOfTheManifest) {
  PeFixture fixture;
  fixture.Manifest = "<assembly>\n<requestedExecutionLevel uiAccess='false'\n  level = 'asInvoker'/></assembly>";
  Bytes image = MakePeImage(fixture);
  TResourceOptions options;
  options.ExecutionLevel = "requireAdministrator";
  RewriteResources(image, options);
  const TResourceTree tree = ReadBack(image);
  const TResource* manifest = Find(tree, kResourceManifest, 1);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(std::string(manifest->Data.begin(), manifest->Data.end()),
            "<assembly>\n<requestedExecutionLevel uiAccess='false'\n  level = 'requireAdministrator'/></assembly>");

  fixture.Manifest = "<assembly><!-- no level --></assembly>";
  image = MakePeImage(fixture);
  EXPECT_NE(ExceptionText([&] { RewriteResources(image, options); }).find("no requestedExecutionLevel"),
            std::string::npos);
}

// Where the new tree goes when the resources end exactly on a page (the
// relocations follow without a gap), and where something other than the
// relocations follows the launcher's resource section: then the new one is
// added behind the last section (here ending exactly on a page, again
// without a gap) and the old one blanked, so that tools going by the name
// .rsrc find only the new tree.
TEST(PeResourcesTest, TheNewTreeLeavesNoGapAndNoStaleTree) {
  {
    SCOPED_TRACE("resources of exactly one page");
    PeFixture fixture;
    fixture.WithResources = false;  // the version resource last, its size in steps of 4
    const Bytes before = MakePeImage(fixture);
    TResourceOptions options;
    for (size_t length = 1; length < 4000 && options.VersionStrings.empty(); ++length) {
      const std::vector<std::pair<std::string, std::string>> strings = {{"Comments", std::string(length, 'x')}};
      TResourceOptions o;
      o.VersionStrings = strings;
      if (BuildResourceSection(ApplyResourceOptions({}, o), 0x3000).size() == 0x1000) options = o;
    }
    ASSERT_FALSE(options.VersionStrings.empty());
    Bytes image = before;
    RewriteResources(image, options);
    ExpectSoundLayout(before, image);
    const auto layout = PeLayoutOf(image);
    EXPECT_EQ(LoadLE32(&image[layout.SectionTable + 40 * 3 + 12]), 0x4000u) << "the relocations";
  }
  {
    SCOPED_TRACE("a section other than the relocations behind the resources");
    Bytes before = MakePeImage();
    const auto layout = PeLayoutOf(before);
    std::memcpy(&before[layout.SectionTable + 40 * 2], ".tail\0\0\0", 8);
    StoreLE32(&before[layout.SectionTable + 40 * 2 + 8], 0x1000);  // its memory ends on a page
    StoreLE32(&before[layout.Directories + 40], 0);  // no relocations
    StoreLE32(&before[layout.Directories + 44], 0);
    Bytes image = before;
    TResourceOptions options;
    options.ExecutionLevel = "requireAdministrator";
    RewriteResources(image, options);
    const auto after = PeLayoutOf(image);
    ASSERT_EQ(after.Sections, 4);
    const uint8_t* stale = &image[after.SectionTable + 40];
    const uint8_t* added = &image[after.SectionTable + 40 * 3];
    EXPECT_EQ(SectionName(stale), "");
    EXPECT_TRUE(std::all_of(&image[0x600], &image[0xA00], [](uint8_t b) { return b == 0; })) << "the stale tree";
    EXPECT_EQ(SectionName(added), ".rsrc");
    EXPECT_EQ(LoadLE32(added + 12), 0x4000u) << "right behind the last section's page";
    EXPECT_EQ(LoadLE32(added + 20), 0xC00u);
    EXPECT_EQ(image.size(), 0xC00u + LoadLE32(added + 16));
    EXPECT_EQ(LoadLE32(&image[after.Directories + 16]), 0x4000u);
    EXPECT_EQ(LoadLE32(&image[after.Optional + 56]), 0x4000u + ((LoadLE32(added + 8) + 0xFFF) & ~0xFFFu));
    const TResourceTree tree = ReadBack(image);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_TRUE(tree[0].Type.Text == u"CUSTOM");
    EXPECT_EQ(ManifestExecutionLevel(tree[1].Data), "requireAdministrator");
  }
}

// The icon group describes each image by its own header, whatever the icon
// file's directory says (often 0 for planes and bits per pixel).
TEST(PeResourcesTest, IconGroupsDescribeEachImageByItsHeader) {
  Bytes ico = MakeIconFile();
  for (size_t i = 0; i < 2; ++i) StoreLE32(&ico[6 + 16 * i + 4], 0);  // planes and bit count 0
  const size_t png = LoadLE32(&ico[6 + 16 + 12]);
  struct Case {
    uint8_t depth, colourType;
    uint16_t bits;
  };
  const Case cases[] = {{8, 6, 32}, {8, 2, 24}, {16, 2, 48}, {4, 3, 4}, {8, 4, 16}, {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits, colour type " + std::to_string(c.colourType));
    ico[png + 24] = c.depth;
    ico[png + 25] = c.colourType;
    Bytes image = MakePeImage();
    TResourceOptions options;
    options.Icon = ico;
    RewriteResources(image, options);
    const TResourceTree tree = ReadBack(image);
    const TResource* group = Find(tree, kResourceGroupIcon, 1);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->Data.size(), 6u + 14 * 2);
    EXPECT_EQ(LoadLE16(&group->Data[6 + 4]), 1);  // the bitmap's own header
    EXPECT_EQ(LoadLE16(&group->Data[6 + 6]), 32);
    EXPECT_EQ(LoadLE16(&group->Data[6 + 14 + 4]), 1);
    EXPECT_EQ(LoadLE16(&group->Data[6 + 14 + 6]), c.bits);
  }
}

TEST(PeResourcesTest, MalformedIconFilesAreRefusedWithTheReason) {
  const Bytes good = MakeIconFile();
  const auto with = [&good](size_t at, uint32_t value, int bytes) {
    Bytes ico = good;
    for (int i = 0; i < bytes; ++i) ico[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    return ico;
  };
  Bytes duplicate = good;
  std::copy_n(&good[6 + 8], 8, &duplicate[6 + 16 + 8]);  // image 2: image 1's size and offset
  struct Case {
    const char* name;
    Bytes file;
    const char* reason;
  };
  const Case cases[] = {
      {"empty file", {}, "too short for an icon file"},
      {"a cursor", with(2, 2, 2), "a cursor, not an icon file"},
      {"no icon at all", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0}, "not an icon file"},
      {"count 0", with(4, 0, 2), "the icon file holds no images"},
      {"directory past the end", with(4, 300, 2), "directory of 300 images runs past its end"},
      {"image past the end", with(6 + 8, 5000, 4), "icon image 1 of 2 (5000 bytes at offset 38) runs past the end"},
      {"offset past the end", with(6 + 16 + 12, 0x10000, 4), "icon image 2 of 2 (33 bytes at offset 65536)"},
      // 32-bit sums would wrap to a small offset inside the file.
      {"offset and size overflow", with(6 + 12, 0xFFFFFFF0, 4), "at offset 4294967280) runs past the end"},
      {"size overflows", with(6 + 8, 0xFFFFFFFF, 4), "(4294967295 bytes at offset 38) runs past the end"},
      {"empty image", with(6 + 8, 0, 4), "icon image 1 of 2 is empty"},
      {"image over the directory", with(6 + 12, 6, 4), "overlaps the icon file's directory"},
      // Copied once per entry, 2,000 entries at one bitmap would fill the memory.
      {"two entries at one image", duplicate, "icon image 2 of 2 overlaps icon image 1"},
      {"PNG without its header", with(38 + 1128 + 25, 5, 1), "icon image 2 of 2 is a PNG image without a valid header"},
      {"neither PNG nor bitmap", with(38, 41, 4), "icon image 1 of 2 is neither a PNG image nor a bitmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ExceptionText([&] { ParseIconFile(c.file); });
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // The same reason stops a rewrite, before anything is changed.
    const Bytes before = MakePeImage();
    Bytes image = before;
    TResourceOptions options;
    options.Icon = c.file;
    EXPECT_EQ(ExceptionText([&] { RewriteResources(image, options); }), text);
    EXPECT_TRUE(image == before);
  }
  EXPECT_EQ(ParseIconFile(good).size(), 2u);
}

TEST(PeResourcesTest, VersionNumbersAreOneToFourNumbersUpTo65535) {
  const std::pair<const char*, std::array<uint16_t, 4>> good[] = {
      {"1", {1, 0, 0, 0}}, {"1.2", {1, 2, 0, 0}}, {"1.2.3", {1, 2, 3, 0}}, {"65535.0.00010.1", {65535, 0, 10, 1}}};
  for (const auto& [text, value] : good) EXPECT_EQ(ParseVersionNumber(text), value) << text;
  for (const char* text : {"", "1.", ".1", "1..2", "1.2.3.4.5", "65536", "1.99999", "1.2a", "-1", " 1", "1,2",
                           "v1", "000001"}) {
    const std::string reason = ExceptionText([&] { ParseVersionNumber(text); });
    EXPECT_NE(reason.find("is no version number (one to four numbers of 0 to 65535"), std::string::npos)
        << text << ": " << reason;
  }
  // Through the option set too, and for malformed text.
  Bytes image = MakePeImage();
  TResourceOptions options;
  options.VersionStrings = {{"ProductVersion", "1.2.3.4.5"}};
  EXPECT_NE(ExceptionText([&] { RewriteResources(image, options); }).find("\"1.2.3.4.5\" is no version number"),
            std::string::npos);
  options.VersionStrings = {{"ProductName", "\xC3"}};
  EXPECT_EQ(ExceptionText([&] { RewriteResources(image, options); }), "the value of ProductName is not valid UTF-8");
  options.VersionStrings = {{"ProductName", "\xED\xA0\x80"}};  // an encoded surrogate
  EXPECT_EQ(ExceptionText([&] { RewriteResources(image, options); }), "the value of ProductName is not valid UTF-8");
}

TEST(PeResourcesTest, ImagesWhoseResourcesCannotBeRewrittenAreRefused) {
  TResourceOptions options;
  options.ExecutionLevel = "requireAdministrator";
  const auto refusal = [&options](Bytes image) { return ExceptionText([&] { RewriteResources(image, options); }); };
  for (const bool pe64 : {false, true}) {
    SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
    PeFixture fixture;
    fixture.Pe64 = pe64;
    const Bytes good = MakePeImage(fixture);
    const auto layout = PeLayoutOf(good);

    Bytes image = good;
    StoreLE32(&image[layout.Directories + 32], 0xC00);  // a certificate table
    StoreLE32(&image[layout.Directories + 36], 0x100);
    EXPECT_NE(refusal(image).find("the launcher is signed"), std::string::npos);

    image = good;
    image.resize(image.size() + 100, 0x11);  // symbols or an overlay
    EXPECT_NE(refusal(image).find("100 bytes follow the launcher's last section"), std::string::npos);

    // A launcher without resources needs another section header.
    fixture.WithResources = false;
    const Bytes bare = MakePeImage(fixture);
    image = bare;  // the headers end where the section table does
    StoreLE32(&image[layout.Optional + 60], static_cast<uint32_t>(layout.SectionTable + 40 * 3));
    EXPECT_NE(refusal(image).find("no room for another section header"), std::string::npos);

    image = bare;  // something else lies behind the section table
    image[layout.SectionTable + 40 * 3 + 5] = 1;
    EXPECT_NE(refusal(image).find("no room for another section header"), std::string::npos);
  }
  EXPECT_NE(refusal(Bytes(0x400, 0x7F)).find("not a Windows program"), std::string::npos);
}

TEST(PeResourcesTest, ADamagedResourceDirectoryIsReportedNotFollowed) {
  Bytes image = MakePeImage();
  const auto layout = PeLayoutOf(image);
  // The first type's subdirectory offset pointed far outside the section.
  StoreLE32(&image[0x600 + 16 + 4], 0x80000000u | 0x7FFFFFF0u);  // .rsrc lies at 600h in the file
  TMemoryStream stream(image);
  EXPECT_NE(ExceptionText([&] { ReadResources(stream); }).find("damaged resource directory"), std::string::npos);

  image = MakePeImage();
  StoreLE32(&image[layout.Directories + 16], 0x9000);  // the directory outside every section
  TMemoryStream stream2(image);
  EXPECT_NE(ExceptionText([&] { ReadResources(stream2); }).find("damaged resource directory"), std::string::npos);

  TMemoryStream noImage(Bytes(100, 'M'));
  EXPECT_FALSE(ReadResources(noImage).has_value());
}

// A directory whose parts the tree visits more often than they fit into it
// (tables reached again and again, names overlapping) is refused before its
// resources, each carrying the long names above it, fill the memory: the
// case of a type with a 65,535-character name over 3,000 leaves, here at
// the size of the fixture's section. An honest tree of the same names reads.
TEST(PeResourcesTest, AHostileDirectoryIsRefusedBeforeItFillsTheMemory) {
  const auto withDirectory = [](const Bytes& dir) {
    Bytes image = MakePeImage();
    EXPECT_LE(dir.size(), 0x400u);
    std::fill_n(&image[0x600], 0x400, 0);
    std::copy(dir.begin(), dir.end(), &image[0x600]);
    return image;
  };
  const auto table = [](Bytes& dir, size_t at, uint16_t named, uint16_t ids) {
    if (dir.size() < at + 16) dir.resize(at + 16);
    dir[at + 12] = static_cast<uint8_t>(named), dir[at + 13] = static_cast<uint8_t>(named >> 8);
    dir[at + 14] = static_cast<uint8_t>(ids), dir[at + 15] = static_cast<uint8_t>(ids >> 8);
  };
  const auto entry = [](Bytes& dir, size_t at, uint32_t name, uint32_t target) {
    if (dir.size() < at + 8) dir.resize(at + 8);
    StoreLE32(&dir[at], name);
    StoreLE32(&dir[at + 4], target);
  };
  constexpr uint16_t kLength = 200;  // the type's name, in characters
  // Root: one type named by the string at 200h; its name table at 18h with
  // `names` entries, all leading to one language table and one data entry
  // of no bytes.
  const auto fanOut = [&](uint16_t names, uint32_t nameAt) {
    Bytes dir;
    table(dir, 0, 1, 0);
    entry(dir, 16, 0x80000000u | nameAt, 0x80000018u);
    const size_t languages = 0x18 + 16 + 8 * names;
    table(dir, 0x18, 0, names);
    for (uint16_t n = 0; n < names; ++n) entry(dir, 0x18 + 16 + 8 * n, n + 1, 0x80000000u | static_cast<uint32_t>(languages));
    table(dir, languages, 0, 1);
    entry(dir, languages + 16, 0x409, static_cast<uint32_t>(languages + 24));
    dir.resize(languages + 24 + 16);
    StoreLE32(&dir[languages + 24], 0x2000);
    dir.resize(0x200 + 2 + 2 * kLength, 'a');
    StoreLE16(&dir[0x200], kLength);
    return dir;
  };
  {
    // 40 leaves with a copy of 200 characters each from 1 KiB; 3,000
    // leaves with 64 Ki characters each are 768 MiB from 135 KiB.
    TMemoryStream stream(withDirectory(fanOut(40, 0x200)));
    EXPECT_EQ(ExceptionText([&] { ReadResources(stream); }),
              "damaged resource directory: its tables, entries and names add up to more than the directory holds "
              "(1024 bytes)");
  }
  {
    TMemoryStream stream(withDirectory(fanOut(3, 0x200)));  // three leaves: within the directory's bytes
    const auto tree = ReadResources(stream);
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(tree->size(), 3u);
    for (const TResource& r : *tree) EXPECT_TRUE(r.Type.Text == std::u16string(kLength, u'\x6161'));  // the bytes 'a' 'a'
  }
  // An honest tree with long names: every name read once.
  TResourceTree tree(9);
  for (uint16_t n = 1; n <= 8; ++n) {
    tree[n - 1].Type.Text = std::u16string(100, u'T');
    tree[n - 1].Name.Id = n;
  }
  tree[8].Type.Text = u"Other";
  tree[8].Name.Text = std::u16string(100, u'T');
  TMemoryStream stream(withDirectory(BuildResourceSection(tree, 0x2000)));
  const auto read = ReadResources(stream);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 9u);
}

// qxarc list reads the resources of any file it is given: damage anywhere
// in the headers or the resource section gives a tree or a reason, never a
// read outside the file (the sanitizer builds check that).
TEST(PeResourcesTest, RandomDamageGivesATreeOrAReason) {
  Bytes good = MakePeImage();
  TResourceOptions options;
  options.Icon = MakeIconFile();
  options.VersionStrings = {{"ProductName", "x"}};
  RewriteResources(good, options);
  const auto layout = PeLayoutOf(good);
  const size_t rsrc = LoadLE32(&good[layout.SectionTable + 40 + 20]);  // .rsrc, the second section
  std::mt19937 random(11);
  for (int round = 0; round < 1000; ++round) {
    Bytes image = good;
    for (int n = 0; n < 1 + round % 4; ++n) {
      // Mostly the resource section, sometimes the headers.
      const size_t at = round % 5 == 0 ? random() % 0x400 : rsrc + random() % (image.size() - rsrc);
      image[at] = static_cast<uint8_t>(random() % 3 == 0 ? 0xFF : random());
    }
    if (round % 7 == 0) image.resize(rsrc + random() % (image.size() - rsrc));
    TMemoryStream stream(image);
    try {
      if (const auto tree = ReadResources(stream)) {
        for (const TResource& r : *tree) {
          if (!r.Type.IsText() && r.Type.Id == kResourceVersion) ParseVersionInfo(r.Data);
          if (!r.Type.IsText() && r.Type.Id == kResourceManifest) ManifestExecutionLevel(r.Data);
        }
      }
    } catch (const Exception& error) {
      EXPECT_NE(std::string(error.what()).find("damaged resource directory"), std::string::npos) << error.what();
    }
  }
}

// The checksum as the format describes it: 16-bit words summed with the
// carry folded back after each, the checksum field as zeros, the length
// added.
uint32_t PlainChecksum(const Bytes& file, size_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    if (i >= field && i < field + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return ((sum & 0xFFFF) + (sum >> 16)) + static_cast<uint32_t>(file.size());
}

TEST(PeResourcesTest, TheChecksumMatchesThePlainSumWhateverThePartsAre) {
  // FFFFh + FFFFh + 1 = 1FFFFh folds to 10000h, which must fold again.
  const Bytes twoFolds = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0};
  TPeChecksum folded(100);
  folded.Add(twoFolds.data(), twoFolds.size());
  EXPECT_EQ(folded.Finish(), 1u + 10);
  EXPECT_EQ(PlainChecksum(twoFolds, 100), 1u + 10);

  std::mt19937 random(7);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{97}, size_t{4096}, size_t{70001}}) {
    Bytes file(size);
    for (auto& b : file) b = static_cast<uint8_t>(random() % 7 == 0 ? 0xFF : random());
    const size_t field = size > 100 ? 0xD8 : 0;
    TPeChecksum whole(field);
    whole.Add(file.data(), file.size());
    EXPECT_EQ(whole.Finish(), PlainChecksum(file, field)) << size;
    // Odd split points put the two bytes of a word into different parts.
    TPeChecksum parts(field);
    for (size_t at = 0; at < size;) {
      const size_t n = std::min<size_t>(size - at, 1 + random() % 333);
      parts.Add(file.data() + at, n);
      at += n;
    }
    EXPECT_EQ(parts.Finish(), whole.Finish()) << size;
  }
}

}  // namespace
}  // namespace qx::qxarc
