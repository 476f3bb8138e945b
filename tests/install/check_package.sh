#!/usr/bin/env bash
# The Debian package of a built tree: cpack -G DEB into a temporary folder,
# unpacked with dpkg-deb -x into a temporary root, its file list checked, the
# desktop and AppStream files validated, and the unpacked programs run from
# there. Usage: check_package.sh BUILD_DIR. Exit 77 (skipped) when a tool is
# missing.
set -euo pipefail
build=${1:?usage: check_package.sh BUILD_DIR}

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli help2man; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Its own output folder, so that a run beside other tests leaves the build's
# own _CPack_Packages alone.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
}
debs=("$work"/out/kalvo_*.deb)
[ -f "${debs[0]}" ] || { echo "no package made"; cat "$work/cpack.log"; exit 1; }
deb=${debs[0]}

fail=0
problem() {
    echo "FAIL: $*"
    fail=1
}

info=$(dpkg-deb -I "$deb")
grep -q '^ Depends: .*libqt6widgets6' <<<"$info" || problem "Depends does not name Qt: $info"
grep -q 'dialout' <<<"$info" || problem "the description does not mention the dialout group"
# No root-time scripts: only the control file and its checksums.
for script in preinst postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q "$script\$" && problem "the package has a $script"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/kalvo usr/bin/kalvo-cli usr/bin/kalvo-sim \
    usr/share/kalvo/examples/kalvodef.ini usr/share/kalvo/examples/readings_loop.psc \
    usr/share/icons/hicolor/scalable/apps/kalvo.svg usr/share/applications/kalvo.desktop \
    usr/share/metainfo/io.github.kalvo.Kalvo.metainfo.xml usr/share/doc/kalvo/copyright \
    usr/share/man/man1/kalvo.1 usr/share/man/man1/kalvo-cli.1 usr/share/man/man1/kalvo-sim.1; do
    [ -s "$root/$f" ] || problem "missing from the package: /$f"
done
# Everything lives under /usr: nothing in /etc, no udev rules.
stray=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$stray" ] || problem "files outside /usr: $stray"

desktop-file-validate "$root/usr/share/applications/kalvo.desktop" || problem "desktop file"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/io.github.kalvo.Kalvo.metainfo.xml" \
    >"$work/appstream.log" 2>&1 || {
    cat "$work/appstream.log"
    problem "AppStream file"
}
grep -q 'kalvo-cli' "$root/usr/share/man/man1/kalvo-cli.1" || problem "kalvo-cli.1 has no text"
grep -q 'dev_file' "$root/usr/share/man/man1/kalvo.1" || problem "kalvo.1 lacks the options"

# The unpacked programs run from the temporary root.
run() {
    local expect=$1
    shift
    local out
    if ! out=$(QT_QPA_PLATFORM=offscreen HOME="$work/home" timeout 60 "$@" 2>&1); then
        problem "$* failed: $out"
    elif ! grep -q -- "$expect" <<<"$out"; then
        problem "$* does not say '$expect': $out"
    fi
}
run 'GPL-3.0-or-later' "$root/usr/bin/kalvo-cli" --version
run 'usage: kalvo-sim' "$root/usr/bin/kalvo-sim" --help
run 'usage: kalvo' "$root/usr/bin/kalvo" -h

if ((fail)); then
    echo "package $deb: problems above"
    exit 1
fi
echo "package $(basename "$deb"): $(dpkg-deb -c "$deb" | wc -l) entries, checked"
