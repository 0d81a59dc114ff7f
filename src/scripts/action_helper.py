import errno, os, signal, sys, time


def check(argv):
    try:
        pid, start, boot = int(argv[1]), int(argv[2]), argv[3]
        pid_ns, mnt_ns, uid, deadline = argv[4], argv[5], int(argv[6]), float(argv[7])
    except (IndexError, ValueError):
        return 'failed'
    if not hasattr(os, 'pidfd_open') or not hasattr(signal, 'pidfd_send_signal'):
        return 'unsupported'
    if pid <= 1 or start <= 0:
        return 'unsupported'
    fd = -1
    try:
        with open('/proc/sys/kernel/random/boot_id') as f:
            if f.read().strip() != boot:
                return 'stale'
        if (os.readlink('/proc/self/ns/pid') != pid_ns or os.readlink('/proc/self/ns/mnt') != mnt_ns
                or os.geteuid() != uid):
            return 'stale'
        fd = os.pidfd_open(pid)
        with open('/proc/%d/stat' % pid, 'rb') as f:
            stat = f.read()
        if int(stat[stat.rindex(b')') + 1:].split()[19]) != start:
            return 'stale'
        if (os.readlink('/proc/%d/ns/pid' % pid) != pid_ns
                or os.readlink('/proc/%d/ns/mnt' % pid) != mnt_ns):
            return 'stale'
        if time.time() >= deadline:
            return 'expired'
        signal.pidfd_send_signal(fd, signal.SIGTERM)
        return 'accepted'
    except (ProcessLookupError, FileNotFoundError):
        return 'stale'
    except PermissionError:
        return 'denied'
    except OSError as error:
        return 'unsupported' if error.errno in (errno.ENOSYS, errno.EINVAL) else 'failed'
    except (ValueError, IndexError):
        return 'stale'
    finally:
        if fd >= 0:
            os.close(fd)


result = check(sys.argv)
print('QORVEX_ACTION:' + result)
sys.exit(0 if result == 'accepted' else 1)
