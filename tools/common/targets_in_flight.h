// The files and folders that the members taken for extraction but not yet
// written land on, so that a member that could meet one of them waits for
// its turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace qx::tools {

// The targets in flight, by a hash of their path below the target ('/'
// separated, ASCII letters folded, since a file system may not tell them
// apart). A member whose file is the file or a folder of one of them, or
// one of whose folders is the file of one of them, waits for its turn in
// archive order: written at once, it could come before that one and change
// what that one finds (a folder where its file was to go, or the reverse).
// Members already written cannot change any more. Hashes keep the folders of
// a deep path cheap; two paths that share a hash only make a member wait
// when it need not.
class TTargetsInFlight {
 public:
  // path with its ASCII letters folded, as the other calls take it.
  static std::string Fold(std::string path) {
    for (char& c : path) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return path;
  }

  bool Collides(const std::string& folded) const {
    bool collides = false;
    Visit(folded, [&](uint64_t hash, bool file) {
      collides = collides || files_.count(hash) > 0 || (file && folders_.count(hash) > 0);
    });
    return collides;
  }
  void Add(const std::string& folded) {
    Visit(folded, [&](uint64_t hash, bool file) { ++(file ? files_ : folders_)[hash]; });
  }
  void Remove(const std::string& folded) {
    Visit(folded, [&](uint64_t hash, bool file) {
      auto& counts = file ? files_ : folders_;
      const auto it = counts.find(hash);
      if (it != counts.end() && --it->second == 0) counts.erase(it);
    });
  }

 private:
  // Calls visit(hash, false) for each folder on path ('/' separated), then
  // visit(hash, true) for the file; nothing for an empty path.
  template <typename TVisit>
  static void Visit(const std::string& path, TVisit visit) {
    if (path.empty()) return;
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char c : path) {
      if (c == '/') visit(hash, false);
      hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211u;
    }
    visit(hash, true);
  }

  std::unordered_map<uint64_t, size_t> files_;
  std::unordered_map<uint64_t, size_t> folders_;
};

}  // namespace qx::tools
