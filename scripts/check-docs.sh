#!/usr/bin/env bash
# Fails when README.md, docs/*.md or the man page name something of the
# repository that is not there: a file or directory, a CMake preset, a mode or
# option of one of the repository's scripts, a CMake cache variable, or a type
# or test named in CamelCase. What the documents say about the installed
# system (/usr/..., /etc/...) and about build outputs (build/...) is not
# checked here.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

docs=(README.md docs/*.md packaging/staticd.8)
bad=0
complain() {
  echo "$1: $2" >&2
  bad=1
}

# The man page writes a hyphen as \- ; read it as the documents' plain text.
plain() { sed -e 's/\\-/-/g' -e 's/\\e/\\/g' "$1"; }

presets=" $(grep -oE '"name": *"[a-z0-9-]+"' CMakePresets.json | sed -E 's/.*"([^"]+)"$/\1/' | tr '\n' ' ') "

for doc in "${docs[@]}"; do
  text="$(plain "$doc")"

  # Paths inside the repository, wherever they stand in the text.
  while IFS= read -r path; do
    path="${path%%[.,:;)]}"
    [[ "$path" == *'*'* || "$path" == *'<'* || "$path" == *'…'* ]] && continue
    [ -e "$path" ] || complain "$doc" "names $path, which does not exist"
  done < <(grep -oE '(^|[^A-Za-z0-9_./-])(\.ci|bench|docs|fuzz|packaging|scripts|src|test|tools)/[A-Za-z0-9_./*<>…-]*' <<<"$text" |
    sed -E 's/^[^.a-z]//' | sort -u)

  # Sibling documents named by file name alone.
  while IFS= read -r name; do
    [ -e "docs/$name" ] || [ -e "$name" ] || [ -e "$(dirname "$doc")/$name" ] ||
      complain "$doc" "names $name, which is neither in docs/ nor at the top"
  done < <(grep -oE '(^|[ `(])[A-Za-z][A-Za-z0-9_-]*\.md\b' <<<"$text" | sed -E 's/^[ `(]//' | sort -u)

  # The documents as installed: /usr/share/doc/staticd/<name>.
  while IFS= read -r name; do
    [ -e "docs/$name" ] || [ -e "$name" ] || complain "$doc" "names the installed $name, which is not shipped"
  done < <(grep -oE '/usr/share/doc/staticd/[A-Za-z0-9_.-]+\.md' <<<"$text" | sed 's|.*/||' | sort -u)

  # CMake presets.
  while IFS= read -r preset; do
    [[ "$presets" == *" $preset "* ]] || complain "$doc" "names the preset $preset, which CMakePresets.json lacks"
  done < <(grep -oE -- '--preset[ =][a-z0-9-]+' <<<"$text" | sed -E 's/--preset[ =]//' | sort -u)

  # Modes of scripts/setup.sh, and options given to the repository's scripts.
  while IFS= read -r mode; do
    grep -qE "(^|[ (|])$mode\)" scripts/setup.sh || complain "$doc" "runs scripts/setup.sh $mode, a mode it does not have"
  done < <(grep -oE 'scripts/setup\.sh [a-z]+' <<<"$text" | sed 's/.* //' | sort -u)
  while IFS= read -r use; do
    script="${use%% *}"
    option="${use##* }"
    option="${option%%[=,.)]*}"
    [ -f "$script" ] && ! grep -qF -- "$option" "$script" &&
      complain "$doc" "gives $script the option $option, which it does not read"
  done < <(grep -oE '(scripts/[a-z-]+\.sh|bench/run)( [^ `]+)*' <<<"$text" |
    awk '{for (i = 2; i <= NF; i++) if ($i ~ /^--?[a-z]/) print $1 " " $i}' | sort -u)

  # CMake cache variables.
  while IFS= read -r var; do
    grep -qw "$var" CMakeLists.txt packaging/install.cmake CMakePresets.json ||
      complain "$doc" "sets the CMake variable $var, which the build does not know"
  done < <(grep -oE -- '-D(STATICD|CMAKE)_[A-Z_]+' <<<"$text" | sed 's/^-D//' | grep '^STATICD_' | sort -u)

  # Types, tests and tables named in CamelCase between backticks (the
  # deployment notes also name systemd's and Kubernetes' settings that way).
  [ "$doc" = docs/deployment.md ] && continue
  while IFS= read -r name; do
    grep -rqw -- "$name" src test bench fuzz packaging ||
      complain "$doc" "names \`$name\`, which no source or test defines"
  done < <(grep -oE '`[A-Z][a-z0-9]+([A-Z][a-z0-9]*)+`' <<<"$text" | tr -d '`' | sort -u)
done

exit "$bad"
