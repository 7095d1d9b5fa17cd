# The checks of the drivers bench, sourced by the guest's /init (busybox sh;
# check, ctl, wait_for, now and ticks come from there).

# The serial contract tests that hold on a real driver, on each device.
# Left out everywhere: the port map and name refusals (not about a driver),
# SerialState.RefusedSettingsKeepTheEarlierOnesAndTheLine and
# CommonSettingsApplyAndReadBack (a pty's answers; drivers_tests states each
# driver's), and
#   SerialState.TimeoutsAreStoredPerPort: it needs a second peer, the bench
#     has one per device;
#   SerialOpen.AFreshlyOpenedPortStartsWithAnEmptyReceiveQueue: bytes the
#     far end sent while nobody had the port open reach both drivers only
#     once the port is open, after the open's flush (the case of bytes a
#     client left unread holds).
contract='SerialIo.*:SerialTotalTimeout*:SerialThreadEnd*:SerialEvents.*:SerialState.FlowControlFieldsRoundTrip:SerialOpen.PortIsExclusiveAcrossHandlesAndProcesses'
# On the 16550 also the hang-up tests: a UART's far end cannot hang up.
# On both, SerialIo.WriteMeetingBackPressureCompletesWhenThePeerDrains: the
# host takes the bytes as they come and QEMU does not pace the line, so the
# 256 KiB drain within the test's first 100 ms (drivers_tests checks a large
# write whole instead); and on the adapter the tests whose 256 KiB write
# must stay pending: ftdi_sio takes it all at once.
uart_out='SerialIo.HangUp*:SerialIo.BytesQueuedBeforeAHangUpAreStillDelivered:SerialIo.WriteMeetingBackPressureCompletesWhenThePeerDrains'
usb_out='SerialIo.WriteMeetingBackPressureCompletesWhenThePeerDrains:SerialIo.PurgeAbortsThePendingWrite:SerialIo.HangUpDuringAPendingWriteFailsIt'

for dev in uart usb; do
  if [ $dev = uart ]; then port=/dev/ttyS1 driver=8250 skip=$uart_out; else port=/dev/ttyUSB0 driver=ftdi_sio skip=$usb_out; fi
  echo "== $driver on $port at $(now)"
  BENCH_PORT=$port win32_tests --gtest_filter="$contract:-$skip"
  BENCH_PORT=$port BENCH_DRIVER=$driver drivers_tests
  echo "== $driver: projector-cli at $(now)"

  # projector-cli against projector-sim behind the device. The simulator
  # answers at once, so a reply is taken as over after 300 ms of quiet.
  ctl S $port --warmup-ms 500 --cooldown-ms 500
  check "$driver-cli-exchange" projector-cli --wait 300 "$port" '*pow=?#' --expect '*POW=OFF#' '*pow=on#' --expect '*POW=ON#'
  check "$driver-plan-power-cycle" projector-cli --wait 300 --plan /bench/plans/power-cycle.plan "$port"
  ctl S $port --warmup-ms 500 --cooldown-ms 500  # not still cooling down
  check "$driver-plan-queries" projector-cli --wait 300 --plan /bench/plans/queries.plan "$port"
done

echo "== port list at $(now)"
# The port list: the kernel's console, a free UART, a device file with no
# UART behind it, and the adapter with its by-id name and USB facts.
projector-cli --list >/tmp/list 2>&1
cat /tmp/list
check list-console grep -E '/dev/ttyS0.*console' /tmp/list
check list-free-uart grep -E '/dev/ttyS1 +free$' /tmp/list
check list-no-uart grep -E '/dev/ttyS3 +no UART behind it' /tmp/list
grep -A2 -E '^[^ ].* /dev/ttyUSB0 ' /tmp/list >/tmp/adapter
check list-adapter grep -E '^[\\.]+COM9 +/dev/ttyUSB0 +free$' /tmp/adapter
check list-adapter-by-id grep -qx '          by-id: /dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_BENCH0001-if00-port0' /tmp/adapter
check list-adapter-usb grep -qx '          USB 0403:6001 QEMU QEMU USB SERIAL, serial BENCH0001' /tmp/adapter

echo "== unplug at $(now)"
# The adapter unplugged mid-plan: status 1 within seconds, then after the
# re-plug the next run passes.
ctl S /dev/ttyUSB0 --warmup-ms 500 --cooldown-ms 500
ctl U /dev/ttyUSB0 2000
t0=$(ticks)
projector-cli --wait 300 --plan /bench/plans/power-cycle.plan /dev/ttyUSB0 >/tmp/out 2>&1
status=$?
t1=$(ticks)
cat /tmp/out
echo "unplug: status $status after $(((t1 - t0) / 10)).$(((t1 - t0) % 10)) s"
check unplug-status-1 test "$status" = 1
check unplug-within-seconds test $((t1 - t0)) -lt 150
ctl P /dev/ttyUSB0
wait_for /dev/ttyUSB0 15
check replug-port-back test -e /dev/ttyUSB0
ctl S /dev/ttyUSB0 --warmup-ms 500 --cooldown-ms 500
check replug-plan-passes projector-cli --wait 300 --plan /bench/plans/power-cycle.plan /dev/ttyUSB0

echo "== console on ftdi_sio at $(now)"
# The console's window on the adapter, Qt offscreen from the host's /usr.
mkdir -p -m 700 /tmp/xdg
HOME=/tmp XDG_RUNTIME_DIR=/tmp/xdg drivers_console_tests
