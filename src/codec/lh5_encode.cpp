#include "codec/lh5_encode.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec/codecs.h"

namespace qx {

namespace lh5 {

void Lh5Encoder::InitMatchFinder() {
  for (int32_t i = Lh5RootBase; i < Lh5RootBase + 256; ++i) {
    Nodes[i].Level = 1;
    Nodes[i].Position = 0;
  }
  for (int32_t i = Lh5RootBase; i < Lh5SlidePoint; ++i) Links[i].Parent = 0;
  FreeNodeHead = 1;
  for (int32_t i = 1; i < Lh5InternalNodes; ++i) Links[i].Next = static_cast<uint16_t>(i + 1);
  Links[Lh5InternalNodes].Next = 0;
  for (int32_t i = Lh5ListHeadBase; i < Lh5ListHeadEnd; ++i) Links[i].Next = 0;
}

void Lh5Encoder::PrepareMatchFinder() {
  if (!used_ || slid_) {
    InitMatchFinder();
    used_ = true;
    slid_ = false;
    topNode_ = 0;
    return;
  }
  // Without a slide every leaf lies between the first position and the
  // current one, and the internal nodes taken are 1 to topNode_ (the free
  // list hands them out in order and takes them back at its front). A
  // non-empty list has its first element in the tree, and that element's
  // Prev names the head slot: clearing those empties every list. (A node
  // out of the tree may still name a parent and a head from an earlier run;
  // clearing that slot again is harmless.)
  const auto clearHead = [&](int32_t x) {
    if (NodePrev[x] >= Lh5ListHeadBase) Links[NodePrev[x]].Next = 0;
  };
  for (int32_t i = 1; i <= topNode_; ++i) {
    if (Links[i].Parent != 0) clearHead(i);
  }
  const int32_t lastLeaf = std::min(Lh5CurrentPos, Lh5SlidePoint - 1);
  for (int32_t i = Lh5FirstPos; i <= lastLeaf; ++i) {
    if (Links[i].Parent == 0) continue;
    clearHead(i);
    Links[i].Parent = 0;
  }
  // Roots keep level 1 and position 0 (nothing changes them). The nodes
  // above topNode_ still link in order from the last reset.
  FreeNodeHead = 1;
  for (int32_t i = 1; i <= topNode_ && i < Lh5InternalNodes; ++i) Links[i].Next = static_cast<uint16_t>(i + 1);
  if (topNode_ == Lh5InternalNodes) Links[Lh5InternalNodes].Next = 0;
  topNode_ = 0;
}

// The string at the current position agrees with the edge to old for
// Lh5MatchLen bytes and then differs: a new internal node at that depth
// takes old's place and gets old and the new leaf as its children.
void Lh5Encoder::SplitNode(int32_t old) {
  const int32_t p = Lh5CurrentPos;
  const int32_t node = FreeNodeHead;
  FreeNodeHead = Links[node].Next;
  if (node > topNode_) topNode_ = node;
  Nodes[node].ChildCount = 0;

  int32_t t = NodePrev[old];
  NodePrev[node] = static_cast<uint16_t>(t);
  Links[t].Next = static_cast<uint16_t>(node);
  t = Links[old].Next;
  Links[node].Next = static_cast<uint16_t>(t);
  NodePrev[t] = static_cast<uint16_t>(node);

  Links[node].Parent = Links[old].Parent;
  Nodes[node].Level = static_cast<uint8_t>(Lh5MatchLen);
  Nodes[node].Position = static_cast<uint16_t>(p);
  AddChild(node, Lh5Window[Lh5MatchPos + Lh5MatchLen], old);
  AddChild(node, Lh5Window[p + Lh5MatchLen], p);
}

// Inserts the string at the current position and leaves in Lh5MatchLen and
// Lh5MatchPos the longest earlier match of it (length 1: none). On entry they
// hold the previous position's match, perhaps cut by the caller.
inline void Lh5Encoder::InsertPositionInline() {
  const int32_t p = Lh5CurrentPos;
  int32_t q;
  int32_t r;
  if (Lh5MatchLen >= 4) {
    // The previous match, one byte shorter, is a match here too: start from
    // the node it leads to rather than from the root.
    --Lh5MatchLen;
    r = (Lh5MatchPos + 1) | Lh5RootBase;
    while ((q = Links[r].Parent) == 0) r = Links[r].Next;  // a replaced leaf leads to its newer equal
    while (Nodes[q].Level >= Lh5MatchLen) {
      r = q;
      q = Links[q].Parent;
    }
    // The ancestors above q are skipped: carry the position up the flagged
    // run and flag the first node beyond it.
    int32_t t = q;
    while (Nodes[t].Position & PropagateFlag) {
      Nodes[t].Position = static_cast<uint16_t>(p);
      t = Links[t].Parent;
    }
    if (t < Lh5RootBase) Nodes[t].Position = static_cast<uint16_t>(p | PropagateFlag);
  } else {
    q = Lh5RootBase + Lh5Window[p];
    const int32_t c = Lh5Window[p + 1];
    r = FindChild(q, c);
    if (r == 0) {
      AddChild(q, c, p);
      Lh5MatchLen = 1;
      return;
    }
    Lh5MatchLen = 2;
  }

  // r is a child of q and the string agrees with the path to r for
  // Lh5MatchLen bytes.
  while (true) {
    int32_t limit;
    if (r >= Lh5RootBase) {
      limit = Lh5MaxMatch;
      Lh5MatchPos = r;
    } else {
      limit = Nodes[r].Level;
      Lh5MatchPos = Nodes[r].Position & ~PropagateFlag;
    }
    Lh5MatchPos = Lowered(Lh5MatchPos);
    if (Lh5MatchLen < limit) {
      Lh5MatchLen = Mismatch(p, Lh5MatchPos, Lh5MatchLen, limit);
      if (Lh5MatchLen < limit) {
        SplitNode(r);
        return;
      }
    }
    if (Lh5MatchLen == Lh5MaxMatch) break;
    Nodes[r].Position = static_cast<uint16_t>(p);
    q = r;
    const int32_t c = Lh5Window[p + Lh5MatchLen];
    r = FindChild(q, c);
    if (r == 0) {
      AddChild(q, c, p);
      return;
    }
    ++Lh5MatchLen;
  }

  // The string equals leaf r's for all 256 bytes: leaf p takes r's place,
  // and r points to p for searches that still start from it.
  NodePrev[p] = NodePrev[r];
  Links[NodePrev[r]].Next = static_cast<uint16_t>(p);
  Links[p].Next = Links[r].Next;
  NodePrev[Links[r].Next] = static_cast<uint16_t>(p);
  Links[p].Parent = static_cast<uint16_t>(q);
  Links[r].Parent = 0;
  Links[r].Next = static_cast<uint16_t>(p);
}

// Removes the leaf at the current position, whose string has left the
// window; a parent left with one child is removed too.
inline void Lh5Encoder::DeletePositionInline() {
  const int32_t p = Lh5CurrentPos;
  if (Links[p].Parent == 0) return;
  Links[NodePrev[p]].Next = Links[p].Next;
  NodePrev[Links[p].Next] = NodePrev[p];
  const int32_t r = Links[p].Parent;
  Links[p].Parent = 0;
  Nodes[r].ChildCount = static_cast<uint8_t>(Nodes[r].ChildCount - 1);
  if (r >= Lh5RootBase || Nodes[r].ChildCount > 1) return;

  // Carry the newest position known below r up the flagged run of
  // ancestors and into the first unflagged one.
  const int32_t t = Lowered(Nodes[r].Position & ~PropagateFlag);
  int32_t s = t;
  int32_t q = Links[r].Parent;
  int32_t u;
  while ((u = Nodes[q].Position) & PropagateFlag) {
    u = Lowered(u & ~PropagateFlag);
    if (u > s) s = u;
    Nodes[q].Position = static_cast<uint16_t>(s | Lh5RootBase);
    q = Links[q].Parent;
  }
  if (q < Lh5RootBase) {
    u = Lowered(Nodes[q].Position);
    if (u > s) s = u;
    Nodes[q].Position = static_cast<uint16_t>(s | Lh5RootBase | PropagateFlag);
  }

  // The remaining child takes r's place; r goes back to the free list.
  s = FindChild(r, Lh5Window[t + Nodes[r].Level]);
  int32_t prev = NodePrev[s];
  int32_t next = Links[s].Next;
  Links[prev].Next = static_cast<uint16_t>(next);
  NodePrev[next] = static_cast<uint16_t>(prev);
  prev = NodePrev[r];
  Links[prev].Next = static_cast<uint16_t>(s);
  NodePrev[s] = static_cast<uint16_t>(prev);
  next = Links[r].Next;
  NodePrev[next] = static_cast<uint16_t>(s);
  Links[s].Next = static_cast<uint16_t>(next);
  Links[s].Parent = Links[r].Parent;
  Links[r].Parent = 0;
  Links[r].Next = static_cast<uint16_t>(FreeNodeHead);
  FreeNodeHead = r;
}

void Lh5Encoder::InsertPosition() { InsertPositionInline(); }


// Copies into the window from `at` on what the frame's current block can
// deliver plainly, up to the window's end; 0 when the next byte needs the
// byte operation (a refill, the end of the input, an abort).
int32_t Lh5Encoder::TakeSourceRun(int32_t at) {
  const int32_t avail = frame_->SourceAvailable();
  if (avail <= 0 || frame_->SourceExhausted) return 0;
  const int32_t k = std::min(avail, Lh5WindowEnd - at);
  std::memcpy(&Lh5Window[at], frame_->SourcePeek(), static_cast<size_t>(k));
  frame_->SourceSkip(k);
  return k;
}

// Keeps the last window and the look-ahead and refills above them; leaf
// numbers stay as they are and are read one window lower from now on.
void Lh5Encoder::SlideWindow() {
  slid_ = true;
  std::copy(Lh5Window.begin() + Lh5WindowSize, Lh5Window.begin() + Lh5WindowEnd, Lh5Window.begin());
  // Whole runs of the frame's current block while it delivers plainly; the
  // byte operation for everything else, so that exhaustion, aborts and
  // refills happen exactly as byte by byte. The byte of the call that finds
  // the input exhausted is stored but not counted.
  int32_t i = Lh5SlideCopy;
  int32_t n = 0;
  while (i < Lh5WindowEnd) {
    if (const int32_t k = TakeSourceRun(i); k > 0) {
      i += k;
      n += k;
      continue;
    }
    Lh5Window[i] = frame_->ReadSourceByte();
    if (frame_->SourceExhausted) break;
    ++i;
    ++n;
  }
  Lh5Remaining += n;
  Lh5CurrentPos = Lh5WindowSize;
}

void Lh5Encoder::AdvancePositions(int32_t count) {
  for (; count > 0; --count) {
    --Lh5Remaining;
    if (++Lh5CurrentPos == Lh5SlidePoint) SlideWindow();
    DeletePositionInline();
    InsertPositionInline();
  }
}

void Lh5Encoder::AdvancePosition() { AdvancePositions(1); }

void Lh5Encoder::Encode() {
  PrepareMatchFinder();
  Writer.Reset();

  // Past the end of the input the window holds spaces. Every position makes
  // one byte call, also after the end, until the frame has nothing left to
  // deliver; whole runs of a block that delivers plainly are copied at once.
  Lh5CurrentPos = Lh5FirstPos;
  Lh5Remaining = 0;
  int32_t i = Lh5FirstPos;
  while (i < Lh5WindowEnd) {
    if (const int32_t k = TakeSourceRun(i); k > 0) {
      i += k;
      Lh5Remaining += k;
      continue;
    }
    const uint8_t b = frame_->ReadSourceByte();
    if (frame_->SourceExhausted) {
      Lh5Window[i] = 0x20;
      // The calls for the rest of the window would change nothing more: a
      // small member fills its 8 KB of spaces at once.
      if (frame_->SourceDrained()) {
        std::fill(Lh5Window.begin() + i + 1, Lh5Window.begin() + Lh5WindowEnd, uint8_t{0x20});
        break;
      }
    } else {
      Lh5Window[i] = b;
      ++Lh5Remaining;
    }
    ++i;
  }
  if (Lh5Remaining == 0) return;

  Lh5MatchPos = 0;
  Lh5MatchLen = 0;
  InsertPosition();

  while (Lh5Remaining > 0) {
    // The match of the position about to be coded; it is taken unless the
    // next position has a strictly longer one.
    const int32_t len = Lh5MatchLen;
    const int32_t pos = Lh5MatchPos;
    AdvancePosition();
    if (Lh5MatchLen > Lh5Remaining) Lh5MatchLen = Lh5Remaining;
    if (len < Lh5MatchLen || len < Lh5MinMatch) {
      Writer.BufferItem(Lh5Window[Lh5CurrentPos - 1], 0);
    } else {
      // Distance minus one, modulo the window: right also when the window
      // has just slid under pos.
      Writer.BufferItem(static_cast<uint16_t>(len + (256 - Lh5MinMatch)),
                        static_cast<uint16_t>((Lh5CurrentPos - pos - 2) & Lh5WindowMask));
      AdvancePositions(len - 1);
      if (Lh5MatchLen > Lh5Remaining) Lh5MatchLen = Lh5Remaining;
    }
  }

  Writer.WriteBlock();
  Writer.WriteBits(7, 0);
  Writer.FlushBits();
}

}  // namespace lh5

void Lh5Encode(CodecFrame& frame) {
  // A workspace keeps the encoder for the next run on its thread.
  if (TCodecWorkspace* workspace = frame.Workspace; workspace != nullptr) {
    if (workspace->Lh5Encoder) {
      workspace->Lh5Encoder->Bind(frame);
    } else {
      workspace->Lh5Encoder = std::make_unique<lh5::Lh5Encoder>(frame);
    }
    workspace->Lh5Encoder->Encode();
    return;
  }
  // About 300 KB of tables: on the heap, released on every way out.
  auto encoder = std::make_unique<lh5::Lh5Encoder>(frame);
  encoder->Encode();
}

TCodecWorkspace::TCodecWorkspace() = default;
TCodecWorkspace::~TCodecWorkspace() = default;

}  // namespace qx
