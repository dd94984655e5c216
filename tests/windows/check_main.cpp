// Driver of the Windows tests: runs every registered case under wine (or on
// Windows) and ends with the count of passed and failed cases.
//   qx_win_checks.exe SETUP_EXE [WORK_DIR] [NAME_FILTER]
// The test installer, the test builds of Setup that take the elevated path,
// the DLL probes, the planted DLL and qxarc.exe are taken from the driver's
// own directory.
#include <windows.h>

#include <cstdio>
#include <exception>

#include "check.h"
#include "win_util.h"

namespace qx::wintest {

namespace {
int failuresInCase = 0;
}

std::vector<Case>& Registry() {
  static std::vector<Case> cases;
  return cases;
}

void Fail(const char* file, int line, const std::string& what) {
  ++failuresInCase;
  std::printf("    %s:%d: failed: %s\n", file, line, what.c_str());
}

}  // namespace qx::wintest

int main(int argc, char** argv) {
  using namespace qx::wintest;
  if (argc < 2) {
    std::fprintf(stderr, "usage: qx_win_checks SETUP_EXE [WORK_DIR] [NAME_FILTER]\n");
    return 2;
  }
  char self[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  const std::string here = DirectoryOf(self);
  TestEnvironment env;
  env.Setup = argv[1];
  env.Installer = here + "qx_test_installer.exe";
  env.RunasSetup = here + "qx_setup_runas.exe";
  env.DeclinedSetup = here + "qx_setup_declined.exe";
  env.UntrackedSetup = here + "qx_setup_untracked.exe";
  env.Probe = here + "qx_dll_probe.exe";
  env.OpenProbe = here + "qx_dll_probe_unprotected.exe";
  env.PlantedDll = here + "qx_planted.dll";
  env.Qxarc = here + "qxarc.exe";
  env.WorkDir = argc > 2 ? argv[2] : "C:\\qxwt\\";
  if (env.WorkDir.back() != '\\') env.WorkDir += '\\';
  SetEnv(env);
  const std::string filter = argc > 3 ? argv[3] : "";
  MakeDirectories(env.WorkDir);

  int passed = 0;
  int failed = 0;
  for (const Case& c : Registry()) {
    if (!filter.empty() && std::string(c.Name).find(filter) == std::string::npos) continue;
    std::printf("[ RUN      ] %s\n", c.Name);
    std::fflush(stdout);
    qx::wintest::failuresInCase = 0;
    try {
      c.Run();
    } catch (const CaseAborted&) {
    } catch (const std::exception& error) {
      Fail(__FILE__, __LINE__, std::string("unexpected exception: ") + error.what());
    }
    if (qx::wintest::failuresInCase == 0) {
      ++passed;
      std::printf("[       OK ] %s\n", c.Name);
    } else {
      ++failed;
      std::printf("[  FAILED  ] %s\n", c.Name);
    }
    std::fflush(stdout);
  }
  RemoveTree(env.WorkDir);
  std::printf("windows: %d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
