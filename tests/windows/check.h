// A small test harness for the Windows test programs: the cross build has no
// GoogleTest. Cases register themselves; CHECK records a failure and goes
// on, REQUIRE ends the case.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace qx::wintest {

// A plain function pointer, so a case can capture nothing and reaches shared state only through
// globals such as the test environment.
struct Case {
  const char* Name;
  void (*Run)();
};

// Defined in check_main.cpp as a function-local static, built on first call. Registrations that
// run during static initialisation in other files therefore find it ready whatever the order
// across files.
std::vector<Case>& Registry();

// One is made per QX_CASE during static initialisation, so every case is listed before main
// starts.
struct Registration {
  Registration(const char* name, void (*run)()) { Registry().push_back({name, run}); }
};

// Thrown by REQUIRE to end the current case.
struct CaseAborted {};

// Counts a failure against the current case and prints where it happened, then returns. Only
// REQUIRE goes on to end the case.
void Fail(const char* file, int line, const std::string& what);

// Both values must be writable to an ostream; otherwise CHECK_EQ does not compile.
template <typename A, typename B>
std::string DescribeMismatch(const char* a, const char* b, const A& va, const B& vb) {
  std::ostringstream text;
  text << a << " == " << b << "\n      left:  " << va << "\n      right: " << vb;
  return text.str();
}

}  // namespace qx::wintest

// Declares the function, registers it, then opens its definition, so the body follows the macro.
// static linkage lets two files use the same name, giving two cases that share one name.
#define QX_CASE(name)                                                         \
  static void name();                                                         \
  static const ::qx::wintest::Registration name##_registration(#name, name); \
  static void name()

// Written as one expression, so it can stand wherever an expression can.
#define CHECK(cond) \
  ((cond) ? (void)0 : ::qx::wintest::Fail(__FILE__, __LINE__, "CHECK(" #cond ")"))

// Each operand is evaluated once and bound to a const reference, which keeps temporaries alive for
// the comparison and the message.
#define CHECK_EQ(a, b)                                                                                \
  do {                                                                                                \
    const auto& qx_a = (a);                                                                           \
    const auto& qx_b = (b);                                                                           \
    if (!(qx_a == qx_b)) ::qx::wintest::Fail(__FILE__, __LINE__, ::qx::wintest::DescribeMismatch(#a, #b, qx_a, qx_b)); \
  } while (0)

// Fail runs before the throw, so the driver, which catches CaseAborted silently, still counts the
// case as failed.
#define REQUIRE(cond)                                                  \
  do {                                                                 \
    if (!(cond)) {                                                     \
      ::qx::wintest::Fail(__FILE__, __LINE__, "REQUIRE(" #cond ")");   \
      throw ::qx::wintest::CaseAborted{};                              \
    }                                                                  \
  } while (0)

// Expects statement to throw exactly the exception class E (or one derived).
#define CHECK_THROWS_AS(statement, E)                                                    \
  do {                                                                                   \
    bool qx_thrown = false;                                                              \
    try {                                                                                \
      statement;                                                                         \
    } catch (const E&) {                                                                 \
      qx_thrown = true;                                                                  \
    } catch (...) {                                                                      \
    }                                                                                    \
    if (!qx_thrown) ::qx::wintest::Fail(__FILE__, __LINE__, #statement " throws " #E);   \
  } while (0)
