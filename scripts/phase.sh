# Sourced by the scripts. `phase NAME COMMAND...` runs the command and tells
# how long it took: wall time, and processor time (user and system) of the
# command and everything it waited for. The line goes to standard error and,
# when ZZ_PHASE_LOG names a file, into it for a summary at the end.

# The children's processor time so far, "user system" in seconds, into
# _phase_cpu. `times` runs in this shell: in a subshell it would see none.
_phase_times() {
  local f
  f=$(mktemp)
  times > "$f"
  _phase_cpu=$(sed -n 2p "$f" | awk '{
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t[i] = p[1] * 60 + p[2] }
    printf "%.1f %.1f", t[1], t[2] }')
  rm -f "$f"
}

phase() {
  local name=$1 start rc=0 line
  shift
  start=$(date +%s.%N)
  _phase_times
  local before=$_phase_cpu
  "$@" || rc=$?
  _phase_times
  line=$(awk -v name="$name" -v start="$start" -v now="$(date +%s.%N)" -v b="$before" -v a="$_phase_cpu" \
    -v rc="$rc" 'BEGIN {
      split(b, x, " "); split(a, y, " ")
      printf "phase %-18s %7.1f s wall %8.1f s user %7.1f s sys%s", name, now - start, y[1] - x[1], y[2] - x[2],
        rc ? "  (failed)" : "" }')
  echo "$line" >&2
  if [ -n "${ZZ_PHASE_LOG:-}" ]; then echo "$line" >> "$ZZ_PHASE_LOG"; fi
  return "$rc"
}
