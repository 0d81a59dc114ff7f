printf '\nQORVEX_SYSTEM_COUNTERS_BEGIN\n'
grep '^cpu' /proc/stat 2>/dev/null
printf 'UPTIME '
cat /proc/uptime 2>/dev/null
printf 'BOOT '
cat /proc/sys/kernel/random/boot_id 2>/dev/null
printf '\nQORVEX_ACTION_SCOPE '
readlink /proc/self/ns/pid 2>/dev/null
readlink /proc/self/ns/mnt 2>/dev/null
id -u 2>/dev/null
