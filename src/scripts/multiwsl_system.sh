printf '\nQORVEX_SYSTEM_COUNTERS_BEGIN\n'
# The shell reads these small files itself, printing what grep and cat
# would: starting a program costs more than the reading.
{
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      cpu*) printf '%s\n' "$line" ;;
    esac
  done </proc/stat
} 2>/dev/null
print_file() {
  while IFS= read -r line; do
    printf '%s\n' "$line"
  done
  printf '%s' "$line"
}
printf 'UPTIME '
{ print_file </proc/uptime; } 2>/dev/null
printf 'BOOT '
{ print_file </proc/sys/kernel/random/boot_id; } 2>/dev/null
printf '\nQORVEX_ACTION_SCOPE '
readlink /proc/self/ns/pid 2>/dev/null
readlink /proc/self/ns/mnt 2>/dev/null
id -u 2>/dev/null
