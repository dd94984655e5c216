// Setup: finds the payload appended to its own file, extracts the installer
// and runs it.
#include <exception>

#include "launcher/launcher.h"
#include "platform/system.h"

int main() {
  try {
    return qx::launcher::RunSetup();
  } catch (const std::exception& error) {
    qx::sys::ReportUnhandledException(error);
    return qx::launcher::UnhandledExceptionExitCode();
  }
}
