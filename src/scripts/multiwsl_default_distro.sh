printf '%s' "$WSL_DISTRO_NAME"
