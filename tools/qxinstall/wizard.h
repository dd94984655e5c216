// The stock installer's window: a wizard of a few pages (welcome, licence
// when the setup has one, folder, progress, finish) that drives the engine.
// The install itself runs on a worker thread; the window only shows its
// progress and passes a cancel on.
#pragma once

#include <string>

#include "install_engine.h"

namespace qx::stock {

struct TWizardOptions {
  // A folder to propose instead of the engine's (/D= given without /S);
  // empty: engine.ProposedFolder().
  std::wstring Folder;
  // The file whose first icon the window shows: the setup the user started
  // (/SOURCE=), which carries the product's icon. Empty or without an icon:
  // the running program's own icon, else the system's application icon.
  std::wstring IconFile;
};

// Shows the wizard until the user finishes or cancels it; returns the exit
// code (kExitInstalled, kExitCancelled, kExitFailed, kExitRestartNeeded).
int RunWizard(TInstallEngine& engine, const TWizardOptions& options);

}  // namespace qx::stock
