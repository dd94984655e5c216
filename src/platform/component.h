// The component base class and events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qx {

// An event is a handler bound to an object; a std::function carries both.
// It counts as assigned when it holds a handler.
template <typename Signature>
using TEvent = std::function<Signature>;

// Base of the system's components: an owner, a name and a free tag.
class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr) : Owner(owner) {}
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner;
  std::string Name;
  intptr_t Tag = 0;
};

}  // namespace qx
