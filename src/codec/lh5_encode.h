// The LH5 encoder: a search tree over the strings at the recent window
// positions finds the longest earlier match, the choice is made one position
// late (a match is deferred when the next position has a strictly longer
// one), and the block writer turns the items into the LH5 bit stream.
#pragma once

#include <array>
#include <cstdint>

#include "codec/bit_helpers.h"
#include "codec/frame.h"
#include "codec/lh5_writer.h"

namespace qx::lh5 {

// Window layout: history below the current position, at least 256 bytes of
// look-ahead above it, and a slide by one window once the current position
// reaches the slide point.
inline constexpr int32_t Lh5FirstPos = Lh5WindowSize + Lh5MaxMatch;  // 8448: first input byte
inline constexpr int32_t Lh5SlidePoint = 2 * Lh5WindowSize;          // 16384
inline constexpr int32_t Lh5WindowEnd = Lh5SlidePoint + Lh5MaxMatch; // 16640: bytes in use
inline constexpr int32_t Lh5SlideCopy = Lh5WindowEnd - Lh5WindowSize; // 8448 bytes kept by a slide

// Node numbers of the match finder's tree:
//   0                nil (Links[0].Parent is FindChild's scratch slot)
//   1 .. 8191        internal nodes, from a free list
//   8192 .. 8447     roots: 8192 + b holds the strings whose first byte is b
//   8192 .. 16383    leaves: the window index at which the string starts; a
//                    leaf number not below the current position stands for
//                    the string one window lower (inserted before the slide)
//   16384 .. 49151   heads of the child lists: the children of q whose edge
//                    begins with byte c are listed from Lh5ListHead(q, c)
// Roots and leaves share numbers: a root is never anybody's child and a leaf
// is never a parent, so the arrays keep them apart.
inline constexpr int32_t Lh5RootBase = Lh5WindowSize;          // 8192
inline constexpr int32_t Lh5InternalNodes = Lh5WindowSize - 1; // 8191
inline constexpr int32_t Lh5ListHeadBase = Lh5SlidePoint;      // 16384
inline constexpr int32_t Lh5ListHeadBits = 15;
inline constexpr int32_t Lh5ListHeadEnd = Lh5ListHeadBase + (1 << Lh5ListHeadBits);  // 49152

// The head slot of the list that holds q's child for byte c. Which slot a
// pair gets never changes a result (a list is searched for the parent, and q
// has at most one child per byte); a multiplicative hash over 32,768 slots
// keeps the lists short, where q + 16 * c crowds many pairs into a few.
constexpr int32_t Lh5ListHead(int32_t q, int32_t c) {
  const auto key = static_cast<uint32_t>(q * 256 + c);
  return Lh5ListHeadBase + static_cast<int32_t>((key * 2654435761u) >> (32 - Lh5ListHeadBits));
}
// Head slots never collide with a node or a leaf: they are numbered above
// every one of them, the hash stays within its 32,768 slots, and the key
// q * 256 + c is distinct for every pair.
static_assert(Lh5ListHeadBase >= Lh5SlidePoint, "list heads must lie above every node and leaf");
static_assert(Lh5ListHead(0, 0) >= Lh5ListHeadBase && Lh5ListHead(Lh5SlidePoint - 1, 255) < Lh5ListHeadEnd &&
                  Lh5ListHead(Lh5RootBase + 255, 255) < Lh5ListHeadEnd,
              "a list head must stay within the head slots");
static_assert(static_cast<int64_t>(Lh5SlidePoint) * 256 <= int64_t{1} << 32, "the hash key must not wrap");

// Bit 15 of a node's Position: the position was carried up to this node by an
// insertion that skipped the ancestors above it; they are brought up to
// date when a node is removed below them.
inline constexpr uint16_t PropagateFlag = 0x8000;

class Lh5Encoder {
 public:
  explicit Lh5Encoder(CodecFrame& frame) : Writer(frame), frame_(&frame) {}
  Lh5Encoder(const Lh5Encoder&) = delete;
  Lh5Encoder& operator=(const Lh5Encoder&) = delete;

  // Codes the whole input of the frame.
  void Encode();
  // Codes the input of another frame with the tables of the last run:
  // Encode resets what that run used, so the body is the one a new encoder
  // writes.
  void Bind(CodecFrame& frame) {
    frame_ = &frame;
    Writer.Bind(frame);
  }

  // Match finder.
  void InitMatchFinder();
  // Brings the match finder to the state InitMatchFinder leaves: all of it
  // on the first run and after a run that slid the window, else only the
  // leaves, list heads and free list that the last run can have touched.
  // Encode starts with it; calling it again changes nothing.
  void PrepareMatchFinder();
  // The child of q whose edge begins with c, or 0.
  int32_t FindChild(int32_t q, int32_t c) {
    int32_t r = Links[Lh5ListHead(q, c)].Next;
    Links[0].Parent = static_cast<uint16_t>(q);  // stops the walk at the end of the list
    while (Links[r].Parent != q) r = Links[r].Next;
    return r;
  }
  // Puts r at the front of the list of q's children for c.
  void AddChild(int32_t q, int32_t c, int32_t r) {
    const int32_t h = Lh5ListHead(q, c);
    const int32_t t = Links[h].Next;
    Links[h].Next = static_cast<uint16_t>(r);
    Links[r].Next = static_cast<uint16_t>(t);
    NodePrev[t] = static_cast<uint16_t>(r);
    NodePrev[r] = static_cast<uint16_t>(h);
    Links[r].Parent = static_cast<uint16_t>(q);
    Nodes[q].ChildCount = static_cast<uint8_t>(Nodes[q].ChildCount + 1);  // wraps for roots only
  }
  void SplitNode(int32_t old);
  void InsertPosition();
  void AdvancePosition();
  // AdvancePosition count times.
  void AdvancePositions(int32_t count);

  // Window: 16,640 bytes in use, then slack for the eight-byte comparisons
  // of Mismatch, whose content never decides anything.
  std::array<uint8_t, Lh5WindowEnd + 8> Lh5Window{};

  // Per internal node and root (indices 1..8447), side by side because a
  // descent reads the level and the position of the same node.
  struct NodeInfo {
    uint16_t Position;   // a recent leaf below, plus PropagateFlag
    uint8_t Level;       // prefix length: 1 for a root, 2..255
    uint8_t ChildCount;
  };
  std::array<NodeInfo, Lh5RootBase + 257> Nodes{};
  // Per node and leaf (indices 0..16383).
  std::array<uint16_t, Lh5SlidePoint + 1> NodePrev{};       // previous list element or the head slot
  // Per node, leaf and list head (indices 0..49151), side by side because a
  // walk along a child list reads both at every step:
  //   Next: the next list element; for a list head its first element; for a
  //         free node the next free one; for a replaced leaf the leaf that
  //         replaced it.
  //   Parent (nodes and leaves only): 0 when not in the tree.
  struct NodeLink {
    uint16_t Next;
    uint16_t Parent;
  };
  std::array<NodeLink, Lh5ListHeadEnd + 1> Links{};

  int32_t Lh5CurrentPos = 0;
  int32_t Lh5MatchPos = 0;
  int32_t Lh5MatchLen = 0;
  int32_t Lh5Remaining = 0;  // input bytes from Lh5CurrentPos on still to be coded
  int32_t FreeNodeHead = 0;

  Lh5BlockWriter Writer;

 private:
  // The first index from `from` (below limit) on at which the strings at a
  // and b differ, or limit when they agree up to there. Compares eight bytes
  // at a time; REQUIRES: a, b < Lh5SlidePoint and limit <= Lh5MaxMatch.
  int32_t Mismatch(int32_t a, int32_t b, int32_t from, int32_t limit) const {
    return qx::Mismatch(&Lh5Window[static_cast<size_t>(a)], &Lh5Window[static_cast<size_t>(b)], from, limit);
  }

  // A leaf number not below the current position stands for the string one
  // window lower.
  int32_t Lowered(int32_t pos) const { return pos >= Lh5CurrentPos ? pos - Lh5WindowSize : pos; }

  void InsertPositionInline();
  void DeletePositionInline();
  void SlideWindow();
  int32_t TakeSourceRun(int32_t at);

  CodecFrame* frame_;
  bool used_ = false;  // a run has started with these tables
  bool slid_ = false;  // the last run slid the window
  int32_t topNode_ = 0; // the highest internal node taken since the match finder was reset
};

}  // namespace qx::lh5
