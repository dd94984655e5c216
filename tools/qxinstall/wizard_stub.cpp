// The window of a build without the wizard's sources: it says that this
// build installs silently only.
#include <windows.h>

#include "wizard.h"

namespace qx::stock {

int RunWizard(TInstallEngine& engine, const TWizardOptions&) {
  (void)engine;
  MessageBoxW(nullptr, L"This installer was built without its window; run it with /S (and /D=<folder>).", L"Setup",
              MB_OK | MB_ICONERROR);
  return kExitCancelled;
}

}  // namespace qx::stock
