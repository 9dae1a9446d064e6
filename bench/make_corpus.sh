#!/usr/bin/env bash
# Builds two file lists of real English text from Debian's documentation packages, for the
# benchmarks that want prose rather than generated text:
#   DIR/small.lst  the Python 3.11 manual and the Linux 6.1 kernel documentation (about 35 MB)
#   DIR/large.lst  those and sixteen more packages' manuals, manual pages and books (about 102 MB)
#
# Usage: bench/make_corpus.sh [DIR]      (default: build/corpus under the repository root)
#
# The packages are not installed: their .deb files are fetched with apt-get download into DIR/debs
# and unpacked with dpkg-deb -x into DIR/pkgs/PACKAGE, so nothing on the machine is installed,
# removed or upgraded. Their files are then copied into DIR/text/PACKAGE/..., gzip'd files unpacked
# and HTML pages reduced to their text, so that the lists name plain files that stay put. A second
# run finds DIR complete and only prints the sizes; DIR is built again when this script has
# changed (remove DIR to take newer packages). DIR/packages.txt records the package versions the
# text came from.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=$(realpath -m "${1:-$ROOT/build/corpus}")

# PACKAGE LIST KIND PATTERN [EXCLUDE]: the files of PACKAGE (dpkg -L) whose path matches the
# extended regular expression PATTERN, and not EXCLUDE, go into LIST ("small" lists are in
# large.lst too). KIND is "text" (copied, or unpacked when gzip'd) or "html" (tags dropped, the
# text between them kept).
# Left out on purpose: translations, device tree schemas (YAML), images, scripts, the pages of
# source code and the indexes among Django's, and copies of a manual in a second format (the
# kernel's and Python's HTML pages beside their sources, perl's section 1 pages beside its pod
# files).
SOURCES=(
    "python3.11-doc small text ^/usr/share/doc/python3\.11/html/_sources/.*\.txt(\.gz)?$"
    "linux-doc-6.1 small text ^/usr/share/doc/linux-doc-6\.1/Documentation/(.*/)?([^./]+|[^/]*\.(rst|txt))(\.gz)?$ ^/usr/share/doc/linux-doc-6\.1/Documentation/(devicetree|translations)/|/(Makefile|Kconfig)(\.gz)?$"
    "perl-doc large text ^/usr/share/perl/[^/]+/pod/[^/]+\.pod$"
    "perl-doc large text ^/usr/share/man/man3/[^/]+\.gz$"
    "vim-runtime large text ^/usr/share/vim/vim[0-9]+/doc/[^/]+\.txt(\.gz)?$"
    "git-doc large text ^/usr/share/doc/git-doc/.*\.txt(\.gz)?$"
    "nodejs-doc large text ^/usr/share/doc/nodejs/api/[^/]+\.md(\.gz)?$"
    "python-pandas-doc large text ^/usr/share/doc/python-pandas-doc/html/_sources/.*\.txt(\.gz)?$"
    "python-sympy-doc large text ^/usr/share/doc/python-sympy-doc/html/_sources/.*\.txt(\.gz)?$"
    "manpages large text ^/usr/share/man/man[0-9]/[^/]+\.gz$"
    "manpages-dev large text ^/usr/share/man/man[0-9]/[^/]+\.gz$"
    "ada-reference-manual-2020 large text ^/usr/share/doc/ada-reference-manual-2020/aarm2020\.txt/[^/]+$"
    "debian-reference-en large text ^/usr/share/debian-reference/debian-reference\.en\.txt\.gz$"
    "developers-reference large text ^/usr/share/developers-reference/developers-reference\.txt\.gz$"
    "debian-policy large text ^/usr/share/doc/debian-policy/policy\.txt\.gz$"
    "postgresql-doc-15 large html ^/usr/share/doc/postgresql-doc-15/html/[^/]+\.html(\.gz)?$"
    "python-django-doc large html ^/usr/share/doc/python-django-doc/html/.*\.html(\.gz)?$ /html/(_modules/|genindex|py-modindex|search)"
    "mh-book large html ^/usr/share/doc/mh-book/html/.*\.html(\.gz)?$"
    "png-definitive-guide large html ^/usr/share/doc/png-definitive-guide/html/[^/]+\.html(\.gz)?$"
)

packages=()
for source in "${SOURCES[@]}"; do
    read -r package _ <<<"$source"
    [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
done

# The stamp names this script's contents: a corpus made by another version is made again.
stamp=$(md5sum <"$0" | cut -d' ' -f1)

sizes() {
    local list
    for list in small large; do
        python3 - "$DIR/$list.lst" <<'EOF'
import os, sys
path = sys.argv[1]
with open(path, "rb") as listing:
    files = [name for name in listing.read().split(b"\n") if name]
size = sum(os.path.getsize(name) for name in files)
print(f"{path}: {len(files):,} files, {size:,} bytes ({size / 2**20:.1f} MiB)")
EOF
    done
}

if [ -f "$DIR/large.lst" ] && [ -f "$DIR/small.lst" ] && [ "$(cat "$DIR/.stamp" 2>/dev/null)" = "$stamp" ]; then
    echo "corpus in $DIR is up to date"
    sizes
    exit 0
fi

# PACKAGE's unpacked tree, fetched and unpacked once.
mkdir -p "$DIR/debs" "$DIR/pkgs"
missing=()
for package in "${packages[@]}"; do
    [ -f "$DIR/pkgs/$package/.done" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "fetching ${missing[*]}"
    (cd "$DIR/debs" && { apt-get download "${missing[@]}" >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 || true; apt-get download "${missing[@]}" >/dev/null; }; }) ||
        { echo "make_corpus: apt-get download ${missing[*]} failed" >&2; exit 1; }
    for package in "${missing[@]}"; do
        deb=$(ls -t "$DIR/debs/${package}_"*.deb | head -n 1)
        rm -rf "$DIR/pkgs/$package"
        dpkg-deb -x "$deb" "$DIR/pkgs/$package"
        dpkg-deb -f "$deb" Package Version | awk '{ printf "%s ", $2 } END { print "" }' \
            >"$DIR/pkgs/$package/.version"
        touch "$DIR/pkgs/$package/.done"
    done
fi

mkdir -p "$DIR"
rm -rf "$DIR/text" "$DIR/text.partial" "$DIR/small.lst" "$DIR/large.lst" "$DIR/.stamp"
work=$(mktemp -d "$DIR/.make_XXXXXX")
trap 'rm -rf "$work"' EXIT

# One line per file to make: KIND, source path, path under text/, list.
: >"$work/plan"
: >"$DIR/packages.txt.partial"
for source in "${SOURCES[@]}"; do
    read -r package list kind pattern exclude <<<"$source"
    sed 's/ $//' "$DIR/pkgs/$package/.version" >>"$DIR/packages.txt.partial"
    before=$(wc -l <"$work/plan")
    tree="$DIR/pkgs/$package"
    # Paths as installed (/usr/share/...); regular files only: links would name a text twice.
    while IFS= read -r path; do
        target="$package${path%.gz}"
        [ "$kind" = html ] && target="${target%.html}.txt"
        printf '%s\t%s\t%s\t%s\n' "$kind" "$tree$path" "$target" "$list" >>"$work/plan"
    done < <(cd "$tree" && find . -type f ! -name .done ! -name .version | sed 's|^\.||' |
        LC_ALL=C sort | grep -E "$pattern" | grep -Ev "${exclude:-^$}" || true)
    if [ "$(wc -l <"$work/plan")" = "$before" ]; then
        echo "make_corpus: no file of $package matches $pattern" >&2
        exit 1
    fi
done
sort -u "$DIR/packages.txt.partial" >"$DIR/packages.txt"
rm -f "$DIR/packages.txt.partial"

python3 - "$work/plan" "$DIR" <<'EOF'
import gzip, html.parser, os, sys

plan, root = sys.argv[1], sys.argv[2]
partial = os.path.join(root, "text.partial")

# Tags that end a line of text: without the line end, the last word of one paragraph or table
# cell would run into the first word of the next.
BLOCK = {"address", "article", "aside", "blockquote", "br", "caption", "dd", "div", "dl", "dt",
         "figcaption", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main",
         "nav", "ol", "p", "pre", "section", "table", "td", "th", "title", "tr", "ul"}


class TextOfPage(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.hidden = 0  # inside <script> or <style>

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.hidden += 1
        elif tag in BLOCK:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self.hidden = max(0, self.hidden - 1)
        elif tag in BLOCK:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.hidden:
            self.parts.append(data)

    def text(self):
        lines = [line.rstrip() for line in "".join(self.parts).split("\n")]
        out, blank = [], False
        for line in lines:
            if line or not blank:
                out.append(line)
            blank = not line
        return "\n".join(out).strip("\n") + "\n"


lists = {"small": [], "large": []}
with open(plan, encoding="utf-8", errors="surrogateescape") as steps:
    for step in steps:
        kind, source, target, listed = step.rstrip("\n").split("\t")
        with open(source, "rb") as raw:
            data = raw.read()
        if source.endswith(".gz"):
            data = gzip.decompress(data)
        if kind == "html":
            page = TextOfPage()
            page.feed(data.decode("utf-8", "replace"))
            page.close()
            data = page.text().encode("utf-8")
        destination = os.path.join(partial, target)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        with open(destination, "wb") as out:
            out.write(data)
        final = os.path.join(root, "text", target)
        lists["large"].append(final)
        if listed == "small":
            lists["small"].append(final)

os.rename(partial, os.path.join(root, "text"))
for name, files in lists.items():
    with open(os.path.join(root, name + ".lst"), "w", encoding="utf-8",
              errors="surrogateescape") as listing:
        listing.writelines(f + "\n" for f in sorted(files))
EOF

echo "$stamp" >"$DIR/.stamp"
echo "corpus built in $DIR from:"
sed 's/^/  /' "$DIR/packages.txt"
sizes
