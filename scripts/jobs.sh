# Sourced by the build scripts: how many compilers may run at once on this machine.
# nproc sees the CPUs we may be scheduled on, not a CPU quota, and knows nothing of memory:
# the heaviest Asio/Beast units take about 2 GiB each, so a many-core machine with a fixed
# memory size is out of memory long before it is out of cores. PELORA_JOBS overrides.

# cpu_jobs: the CPUs we may use (the test runs: light on memory).
cpu_jobs() {
  local n q p
  n=$(nproc)
  # A CPU quota (cgroup v2, then v1).
  if [[ -r /sys/fs/cgroup/cpu.max ]] && read -r q p </sys/fs/cgroup/cpu.max && [[ $q != max ]]; then
    ((q = (q + p - 1) / p, q < n)) && n=$q
  elif [[ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]]; then
    q=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us) p=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
    if ((q > 0)); then ((q = (q + p - 1) / p, q < n)) && n=$q; fi
  fi
  echo "$n"
}

# build_jobs: compilers at once, within the CPUs and the free memory.
build_jobs() {
  if [[ -n "${PELORA_JOBS:-}" ]]; then
    echo "$PELORA_JOBS"
    return
  fi
  local n q mem_kb limit usage
  n=$(cpu_jobs)
  # Memory: what the machine has free, or what our cgroup may still take if that is less.
  mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  for limit in /sys/fs/cgroup/memory.max \
    "/sys/fs/cgroup/memory$(awk -F: '$2 == "memory" {print $3}' /proc/self/cgroup 2>/dev/null)/memory.limit_in_bytes"; do
    [[ -r $limit ]] || continue
    q=$(cat "$limit")
    [[ $q =~ ^[0-9]+$ ]] || continue
    usage=$(cat "${limit%/*}/memory.current" 2>/dev/null || cat "${limit%/*}/memory.usage_in_bytes" 2>/dev/null || echo 0)
    ((q = (q - usage) / 1024, q < mem_kb)) && mem_kb=$q
  done
  ((q = mem_kb / (2500 * 1024), q < n)) && n=$q
  ((n < 1)) && n=1
  echo "$n"
}

# build_or_show <cmake --build args...>: builds with the given jobs; when that fails, builds once
# more with one job, so a compiler killed for want of memory costs time, not the run, and a real
# error is printed alone at the end.
build_or_show() {
  cmake --build "$@" && return 0
  echo "build: failed; building again with one job to show the first error" >&2
  # What the machine had left, for a compiler that died without a word.
  { df -h . /tmp; free -m; dmesg 2>/dev/null | tail -n 5; } >&2 || true
  local args=() skip=0 a
  for a in "$@"; do
    if ((skip)); then skip=0; continue; fi
    if [[ $a == -j ]]; then skip=1; continue; fi
    args+=("$a")
  done
  cmake --build "${args[@]}" -j 1
}
