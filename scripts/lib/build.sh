# shellcheck shell=bash
# Configuring and building a build folder quietly, for scripts/demo and scripts/test (sourced,
# not run). CMake's report goes to a log shown only when configuring fails; the build's own
# lines ("[ 42%] Building CXX object ...") become one line of progress that rewrites itself
# on a terminal, or a line every tenth of the way elsewhere; everything else the build says
# (a compiler's diagnostics, make's errors) is shown as it comes. With VERBOSE=1 both speak
# in full, as cmake and make do.
#
# The number of parallel jobs is CMAKE_BUILD_PARALLEL_LEVEL when set, else every core.

# Whether VERBOSE asks for the tools' whole output.
verbose() { [ -n "${VERBOSE:-}" ] && [ "$VERBOSE" != 0 ]; }

build_jobs() { printf '%s\n' "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"; }

# configure_build DIR CMAKE_ARGS...: configures DIR from the repository (the current folder),
# with ccache as the compiler launcher when it is installed (as scripts/bench does, so the two
# never reconfigure a shared folder back and forth).
configure_build() {
  local dir=$1
  shift
  local args=(-S . -B "$dir" "$@")
  command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if verbose; then
    cmake "${args[@]}"
    return
  fi
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/tarrow-configure.XXXXXX.log")
  cmake "${args[@]}" >"$log" 2>&1 || status=$?
  [ "$status" -ne 0 ] && cat "$log" >&2
  rm -f "$log"
  return "$status"
}

# run_build LABEL DIR [--target NAMES...]: builds DIR, its progress shown under LABEL.
run_build() {
  local label=$1 dir=$2
  shift 2
  if verbose; then
    cmake --build "$dir" -j"$(build_jobs)" "$@"
    return
  fi
  # VERBOSE=0 must not turn on make's echo of every compiler command.
  env -u VERBOSE cmake --build "$dir" -j"$(build_jobs)" "$@" 2>&1 | show_progress build "$label"
}

# show_progress build|tests LABEL: a filter from the build's or ctest's lines to the terminal.
# A build's step lines and ctest's lines of passed tests become the progress line; the rest
# is passed through whole.
show_progress() {
  local kind=$1 label=$2 line shown='' done_tenths=-1 percent=0
  # Lengths in bytes whatever the locale: a multi-byte character is rubbed out with room to spare.
  local LC_ALL=C
  local on_terminal=false
  [ -t 1 ] && on_terminal=true
  # Takes the progress line off the terminal's last row before other text is written there.
  clear_progress() {
    if [ -n "$shown" ]; then
      printf '\r%*s\r' "${#shown}" ''
      shown=''
    fi
  }
  progress() {
    local text="$label $1"
    if $on_terminal; then
      [ "$text" = "$shown" ] && return
      clear_progress
      printf '%s' "$text"
      shown=$text
    elif [ "$2" -gt "$done_tenths" ]; then
      printf '%s\n' "$text"
      done_tenths=$2
    fi
  }
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$kind" = build ]; then
      if [[ $line =~ ^\[\ *([0-9]+)%\]\  ]]; then
        # Parallel jobs report slightly out of order: the figure never goes back.
        ((BASH_REMATCH[1] > percent)) && percent=${BASH_REMATCH[1]}
        progress "$percent%" $((percent / 10))
        continue
      fi
      [[ $line == 'Consolidate compiler generated dependencies of target '* ]] && continue
      [[ $line == 'Scanning dependencies of target '* ]] && continue
    else
      # ctest: "  12/345 Test  #12: Suite.Name ......   Passed    0.05 sec" and the
      # "      Start  12: Suite.Name" lines a parallel run prints before them.
      [[ $line =~ ^\ +Start\ +[0-9]+:\  ]] && continue
      if [[ $line =~ ^\ *([0-9]+)/([0-9]+)\ Test\ +#[0-9]+:\ .*\ Passed\ +[0-9.]+\ sec$ ]]; then
        # Elsewhere than a terminal a passed test prints nothing: the summary counts it.
        $on_terminal && progress "${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}" 0
        continue
      fi
      if [[ $line =~ ^\ *([0-9]+)/([0-9]+)\ Test\ +#[0-9]+:\  ]]; then
        $on_terminal && progress "${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}" 0
      fi
    fi
    clear_progress
    printf '%s\n' "$line"
  done
  # A build's last state stays on the terminal; ctest's summary has already replaced its own.
  [ -n "$shown" ] && printf '\n'
  return 0
}
