set -eu
cgroup=$(cat /proc/self/cgroup) || exit 1
[ "$cgroup" = "0::/" ] || exit 1
fstype=$(stat -f -c %T /sys/fs/cgroup) || exit 1
[ "$fstype" = "cgroup2fs" ] || exit 1
[ -r /sys/fs/cgroup/cpu.max ] || exit 1
cgstat=$(cat /sys/fs/cgroup/cgroup.stat) || exit 1
printf '%s\n' "$cgstat" | awk '$1 == "nr_descendants" { seen = 1; if ($2 != "0") bad = 1 } END { if (!seen || bad) exit 1 }' || exit 1
uptime=$(cat /proc/uptime) || exit 1
begin=$(printf '%s\n' "$uptime" | awk 'NR == 1 { print $1 }') || exit 1
boot=$(cat /proc/sys/kernel/random/boot_id) || exit 1
group=$(stat -Lc '%d:%i' /sys/fs/cgroup) || exit 1
cpustat=$(cat /sys/fs/cgroup/cpu.stat) || exit 1
uptime=$(cat /proc/uptime) || exit 1
end=$(printf '%s\n' "$uptime" | awk 'NR == 1 { print $1 }') || exit 1
usage=$(printf '%s\n' "$cpustat" | awk '$1 == "usage_usec" { print "USAGE " $2 }') || exit 1
[ -n "$begin" ] || exit 1
[ -n "$end" ] || exit 1
[ -n "$boot" ] || exit 1
[ -n "$group" ] || exit 1
printf 'BOOT %s\n' "$boot"
printf 'GROUP %s\n' "$group"
if [ -n "$usage" ]; then printf '%s\n' "$usage"; fi
printf 'TIME %s %s\n' "$begin" "$end"
exit 0
