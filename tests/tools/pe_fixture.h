// A small hand-made Windows program image for the tests of qxarc's resource
// writer: headers, a code section holding the launcher's marker and an
// import directory entry, a resource section and a relocation section (one
// block, for the code's page).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::test {

struct PeFixture {
  bool Pe64 = false;
  bool WithResources = true;  // a manifest and a named resource in .rsrc, else .data there
  std::string Manifest;       // default: one that requests asInvoker
  bool WithLaunchMode = false;  // the launcher's launch-mode constant, unpatched, beside its marker
};

// Field offsets of the image that tests look at.
struct PeLayout {
  size_t Optional = 0;
  size_t Directories = 0;
  size_t SectionTable = 0;
  uint16_t Sections = 0;
};

std::vector<uint8_t> MakePeImage(const PeFixture& fixture = {});
PeLayout PeLayoutOf(const std::vector<uint8_t>& image);

// A valid .ico file with a bitmap image of 16x16 and a PNG one of 32x32 (a
// signature and a header chunk only), both of 32 bits per pixel.
std::vector<uint8_t> MakeIconFile();

}  // namespace qx::test
