# Shared by the Wine end-to-end scripts (sourced, not run): a network namespace of the script's
# own, a fresh prefix, Xvfb, the silent install, the stand-in service with a stored session, the
# installed client and the checks. A script sets `build` and `name` (its results land in
# $build/${e2e_out:-$name}), then calls e2e_begin "$0" "$@".

# e2e_begin "$0" "$@": re-runs the script inside a network namespace (the stand-in's fixed port
# and the client's 17890/17891 must not meet anything else), then prepares $out and the prefix.
source scripts/windows-common.sh

e2e_begin() {
  local script=$1
  shift
  if [[ -z "${PELORA_E2E_INSIDE:-}" ]]; then
    if [[ ! -x build/bin/dev_service ]]; then
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build build --target dev_service
    fi
    exec env PELORA_E2E_INSIDE=1 unshare --net "$script" "$@"
  fi
  ip link set lo up
  setup=$(ls "$build"/installer/PeloraVPN-Setup-*.exe | head -1)
  out=$PWD/$build/${e2e_out:-$name}
  rm -rf "$out"
  mkdir -p "$out"
  export WINEPREFIX=$out/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset WAYLAND_DISPLAY
  # The faces Wine sees are pinned, so a run does not depend on what else the machine has
  # installed; e2e_all_fonts lifts the pin for one start.
  e2e_pin_fonts
  pids=()
  fail=0
  trap e2e_cleanup EXIT
  install_dir="$WINEPREFIX/drive_c/Program Files/PeloraVPN"
  uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\PeloraVPN'
  settings_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
}

e2e_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

e2e_pin_fonts() { pin_wine_fonts "$out"; }
e2e_all_fonts() { unset FONTCONFIG_FILE; }

# check <what> <command...>: reports and goes on, whatever the command does.
check() {
  local what=$1
  shift
  if "$@"; then echo "$name: ok   $what"; else echo "$name: FAIL $what"; fail=1; fi
}
# quiet <command...>: a step whose failure a later check reports; never ends the script.
quiet() { "$@" || true; }
wait_for() {  # wait_for <seconds> <command...>
  local until=$(($(date +%s) + $1))
  shift
  until "$@"; do
    (($(date +%s) < until)) || return 1
    sleep 0.2
  done
}

# e2e_xvfb [WxH]: a display of our own (restarted with another size when called again).
xvfb_pid=
e2e_xvfb() {
  local size=${1:-1024x768} n
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  display=
  for n in $(seq 140 240); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=:$n; break; fi
  done
  Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >>"$out/xvfb.log" 2>&1 &
  xvfb_pid=$!
  pids+=("$xvfb_pid")
  export DISPLAY=$display
  wait_for 10 test -e "/tmp/.X11-unix/X${display#:}"
}

e2e_prefix() {
  wineboot -i >"$out/wineboot.log" 2>&1
  wineserver -w
  profile=$(winepath -u "$(wine cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')")
}

# e2e_install [installer] [args...]: a silent install, waiting for the installer to end.
e2e_install() {
  local installer=${1:-$setup}
  shift || true
  wine "$installer" /S "$@" >>"$out/install.log" 2>&1
  local status=$?
  wineserver -w
  return $status
}

proxy_values() {
  wine reg query "$settings_key" 2>/dev/null | tr -d '\r' | grep -E '^\s+Proxy(Enable|Server|Override)\s' || true
}
# The user's own proxy settings, which the client must put back after its own.
set_user_proxy() {
  wine reg add "$settings_key" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine reg add "$settings_key" /v ProxyServer /t REG_SZ /d 'proxy.example.test:3128' /f >/dev/null 2>&1
  wine reg add "$settings_key" /v ProxyOverride /t REG_SZ /d '<local>' /f >/dev/null 2>&1
}
proxy_on() {
  local v
  v=$(proxy_values)
  grep -q 'ProxyEnable.*0x1' <<<"$v" && grep -q '17890' <<<"$v" && grep -q '17891' <<<"$v"
}

# The stand-in service on 127.0.0.1:8811 with a demo account, and a file server on 8899.
e2e_service() {
  password=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 16)
  build/bin/dev_service --api-port 8811 --demo-email e2e@pelora.test --demo-password "$password" \
    >"$out/dev_service.log" 2>&1 &
  pids+=($!)
  wait_for 20 curl -s -o /dev/null --noproxy '*' -m 1 http://127.0.0.1:8811/connecttest.txt
  device=$(python3 -c 'import uuid; print(uuid.uuid4())')
  login=$(curl -s --noproxy '*' -m 10 -H 'Content-Type: application/json' \
    -d "{\"email\": \"e2e@pelora.test\", \"password\": \"$password\", \"device_id\": \"$device\", \"device_type\": \"pc\", \"device_name\": \"e2e\"}" \
    http://127.0.0.1:8811/api/auth/login)
  mkdir -p "$out/www"
  head -c 3000000 /dev/urandom >"$out/www/blob.bin"
  blob_sum=$(sha256sum "$out/www/blob.bin" | cut -d' ' -f1)
  python3 -m http.server 8899 --bind 127.0.0.1 --directory "$out/www" >"$out/www.log" 2>&1 &
  pids+=($!)
}
write_session() {  # write_session <region id>
  mkdir -p "$profile/.tarnvale"
  printf '%s' "$device" >"$profile/.tarnvale/device_id"
  LOGIN=$login REGION=$1 python3 -c '
import json, os
a = json.loads(os.environ["LOGIN"])
print(json.dumps({"token": a["token"], "username": a.get("username", ""),
                  "email": a.get("email", ""), "regionId": os.environ["REGION"]}))' \
    >"$profile/.tarnvale/session.json"
}
fetch() { [[ "$(curl -s --noproxy '' -m 30 "$@" http://127.0.0.1:8899/blob.bin | sha256sum | cut -d' ' -f1)" == "$blob_sum" ]]; }

# A crashed program leaves its window in place with Wine's crash dialog on top.
crash_dialog() { xdotool search --name 'Program Error|程序错误|winedbg' >/dev/null 2>&1; }

client_pid=
window=
start_client() {
  wine "C:\\Program Files\\PeloraVPN\\PeloraVPN.exe" "$@" >>"$out/client.log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
  window=
  wait_for 60 bash -c 'xdotool search --onlyvisible --name "^PeloraVPN$" >/dev/null 2>&1 || exit 1' || return 1
  window=$(xdotool search --onlyvisible --name '^PeloraVPN$' | head -1)
  sleep 2  # the first screen finishes drawing
  if crash_dialog; then
    echo "$name: the client crashed (Wine's crash dialog is open)" >&2
    return 1
  fi
  kill -0 "$client_pid" 2>/dev/null
}
shot() {  # shot <name> [window]: PNG for people, PPM for the check
  # Without a window xwd would wait for a click.
  [[ -n "${2:-$window}" ]] || return 1
  xwd -silent -id "${2:-$window}" | xwdtopnm 2>/dev/null >"$out/$1.ppm"
  pnmtopng "$out/$1.ppm" >"$out/$1.png"
}
shot_root() {  # shot_root <name>: the whole screen
  xwd -silent -root | xwdtopnm 2>/dev/null >"$out/$1.ppm"
  pnmtopng "$out/$1.ppm" >"$out/$1.png"
}
press_ring() { xdotool mousemove --window "$window" 200 190 click 1; }
# win_info [-frame]: xwininfo of the client's window (nothing without one: it would wait for a click).
win_info() { [[ -n "$window" ]] && xwininfo "$@" -id "$window" 2>/dev/null; }
client_gone() { ! kill -0 "$client_pid" 2>/dev/null; }
close_client() {
  [[ -n "$client_pid" ]] || return 0
  # taskkill without /f posts WM_CLOSE to the program's windows, as the close button does.
  wine taskkill /im PeloraVPN.exe >/dev/null 2>&1 || true
  wait_for 20 client_gone
}
# Ends a client that did not close (crashed or hung), so the next step starts clean.
kill_client() {
  [[ -n "$client_pid" ]] || return 0
  wine taskkill /f /im PeloraVPN.exe >/dev/null 2>&1 || true
  wait_for 10 client_gone || kill "$client_pid" 2>/dev/null || true
  wine taskkill /f /im winedbg.exe >/dev/null 2>&1 || true
  client_pid=
}
