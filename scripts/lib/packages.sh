# Installs the Debian packages that are missing. Sourced by scripts/run,
# scripts/demo and scripts/test.

BUILD_PACKAGES=(cmake ninja-build g++ qt6-base-dev qcoro-qt6-dev libcurl4-openssl-dev libsodium-dev)
RUN_PACKAGES=(qt6-gtk-platformtheme xdg-utils ca-certificates)
# scripts/demo: a mail server, and Python's poplib as the mail program.
DEMO_PACKAGES=(dovecot-core dovecot-pop3d python3)
TEST_PACKAGES=(dovecot-core dovecot-pop3d python3 python3-aiosmtpd swaks curl xvfb xauth trayer openbox x11-apps x11-utils openssl thunderbird desktop-file-utils libglib2.0-bin fetchmail wine wine64)

ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
