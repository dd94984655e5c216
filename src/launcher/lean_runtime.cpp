// The C++ runtime's throw helpers, for the statically linked Setup.exe.
// The runtime's own ones share one object with the helpers of every other
// standard exception, and with them the old string ABI, the stdexcept
// classes and random_device: about 45 KB that the launcher never uses. These
// raise what main reports anyway; a container or string that outgrows its
// limits is all that can call them.
#include <new>
#include <string>

#include "platform/exceptions.h"

namespace std {

void __throw_bad_alloc() { throw std::bad_alloc(); }

void __throw_bad_array_new_length() { throw std::bad_alloc(); }

void __throw_length_error(const char* what) { throw qx::Exception(std::string("Length error: ") + what); }

void __throw_logic_error(const char* what) { throw qx::Exception(std::string("Logic error: ") + what); }

void __throw_out_of_range_fmt(const char* format, ...) {
  throw qx::Exception(std::string("Out of range: ") + format);
}

}  // namespace std
