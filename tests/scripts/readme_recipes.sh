#!/usr/bin/env bash
# Runs the README's recipes as written: every ```sh block that follows a
# line "<!-- recipe -->", in order, in one scratch folder that stands in for
# the checkout. The script makes the fixture installer and data tree the
# recipes name. The test run's builds stand in for the configure and build
# commands (`cmake` is a stand-in that checks their options and builds
# nothing); `cmake --install` runs for real.
# Usage: readme_recipes.sh [SOURCE_DIR]   (needs SOURCE_DIR/build with qxarc
# and SOURCE_DIR/build-win32 with Setup.exe, as scripts/test.sh leaves them)
set -euo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
fail() { echo "readme_recipes: $*" >&2; exit 1; }
for built in build/tools/qxarc build-win32/src/launcher/Setup.exe; do
  [ -f "$ROOT/$built" ] || fail "$ROOT/$built is missing: run after the builds of scripts/test.sh"
done
for tool in openssl osslsigncode; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qx-recipes.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
cd "$SCRATCH"
ln -s "$ROOT/build" build
ln -s "$ROOT/build-win32" build-win32
ln -s "$ROOT/cmake" cmake

# The fixtures: an installer program and the data the second archive holds.
printf 'MZ a stand-in for the installer\n' >MyInstaller.exe
mkdir -p data/docs
printf 'the data the installer reads itself\n' >data/docs/readme.txt
head -c 20000 /dev/zero | tr '\0' 'q' >data/table.dat

# The stand-in for cmake: the install steps run; configure and build steps
# must name what an author needs (no tests, parallel jobs) and build nothing.
mkdir .bin
cat >.bin/cmake <<STANDIN
#!/usr/bin/env bash
case "\$1" in
  --install) exec "$(command -v cmake)" "\$@" ;;
  --build)
    case " \$* " in *" -j"*) ;; *) echo "recipe: cmake \$*: builds without -j" >&2; exit 1 ;; esac ;;
  *)
    case " \$* " in *" -DQX_BUILD_TESTS=OFF "*) ;; *) echo "recipe: cmake \$*: configures the tests too" >&2; exit 1 ;; esac ;;
esac
echo "recipe: the test run's build stands in for: cmake \$*"
STANDIN
chmod +x .bin/cmake

# The recipes, one file each.
awk -v dir="$SCRATCH" '
  /^<!-- recipe -->$/ { marked = 1; next }
  marked && /^```sh$/ { n++; file = sprintf("%s/recipe-%d.sh", dir, n); inside = 1; marked = 0; next }
  inside && /^```$/ { inside = 0; close(file); next }
  inside { print > file; next }
  { marked = 0 }
' "$ROOT/README.md"
recipes=$(ls recipe-*.sh 2>/dev/null | sort -V)
[ -n "$recipes" ] || fail "README.md marks no recipe"
for recipe in $recipes; do
  echo "== $recipe: $(sed -n '1s/^# //p' "$recipe")"
  PATH="$SCRATCH/.bin:$PATH" bash -euo pipefail "$recipe" </dev/null >"$recipe.log" 2>&1 ||
    { cat "$recipe.log" >&2; fail "$recipe failed (its output is above)"; }
done

# What the recipes promise: a signed win32 setup whose archives read back.
qxinst/bin/qxarc list MySetup-signed.exe >list.txt || fail "qxarc cannot read the signed setup"
grep -q "^Archive 2 of 2: " list.txt || fail "the signed setup does not hold two archives: $(cat list.txt)"
grep -q 'Installer\\QXInstall.exe' list.txt || fail "the first archive holds no installer"
# The headers are the stub's but for the PE checksum, which the setup
# recomputes over its own bytes.
checksum_at=$(( $(od -An -tu4 -j60 -N4 MySetup.exe | tr -d ' ') + 88 ))
header_diffs=$({ cmp -l -n 512 MySetup.exe "$ROOT/build-win32/src/launcher/Setup.exe" || true; } |
  awk -v first=$((checksum_at + 1)) -v last=$((checksum_at + 4)) '$1 < first || $1 > last' | wc -l)
[ "$header_diffs" -eq 0 ] || fail "MySetup.exe is not made from the win32 stub"
echo "readme recipes: $(echo $recipes | wc -w) ran as written"
