# Sourced by the fixture scripts under tests/fixtures; expects $out, the script's output folder.
# group NAME... -- FFMPEG-ARGS...: one ffmpeg run writing the files NAME..., skipped when all of
# them exist; every "@NAME" in the arguments is the file NAME being written, under a temporary
# name that is renamed when the run is complete.
group() {
  local names=() args=() missing=0 a
  while [ "$1" != "--" ]; do names+=("$1"); shift; done
  shift
  for a in "${names[@]}"; do [ -s "$out/$a" ] || missing=1; done
  [ "$missing" = 1 ] || return 0
  for a in "$@"; do
    if [[ $a == @* ]]; then args+=("$out/tmp.${a#@}"); else args+=("$a"); fi
  done
  ffmpeg -v error -nostdin -y "${args[@]}"
  for a in "${names[@]}"; do mv "$out/tmp.$a" "$out/$a"; done
}
