#!/usr/bin/python3
"""Writes a seeded, realistic quarn site for the load benchmark.

    generate_site.py --seed N --out DIR

DIR/site is the server root: 40 page directories down to three levels below
the top, each with a header.md and 3 to 8 dated sections of 1 to 6 KB, the
page template, a 20 KB stylesheet, the sidebar modules (a sitemap module, a
rats module and a plain one) and the rat pictures. DIR/page.txt holds the URL
path of the bench page: a page two or three levels deep with exactly eight
sections. The same seed writes the same bytes.
"""

import argparse
import pathlib
import random
import shutil
import sys

PAGE_DIRECTORIES = 40
MAX_DEPTH = 3
BENCH_PAGE_SECTIONS = 8
SECTION_BYTES = (1024, 6 * 1024)
STYLESHEET_BYTES = 20 * 1024
SITE_NAME = "Field notes"

WORDS = """
able account across actually afternoon again against almost along already
always amount answer anything around attempt autumn balance battery become
before behind believe below better between bicycle board borrow bottle branch
bread bridge bright broken budget buffer build cable camera careful carry
certain change cheap choice circuit clean clear climb clock close cloud coffee
cold common compile copy corner count cover crack cupboard current cycle daily
damage debug decide deep default delay desk detail device different dinner
direct distance drawer drive early easy edge effort either empty engine enough
entire error evening exact example family fast feature fence field figure
filter final finish first floor focus folder follow forget format forward
frame fresh friend front garden gentle glass good gravel ground habit half
hammer handle harbour heavy help hidden hinge holiday honest hour idea image
index inside install instead island journal kettle kitchen label ladder large
later layer leaf least letter level light limit line little local long loose
machine manual market measure memory method middle minute mirror morning motor
narrow nearly network night noise normal notebook number object often oven
packet paint paper parcel patch path pattern pencil people picture plain plan
plant pocket power pretty printer problem proper quick quiet radio rain
reason recipe record repair result river road rough route rule salt sample
screen season second server settle shadow shelf short signal simple single
sketch slow small smooth socket soft solder spare spring square stable stair
steady steel stone storage story strange street string summer supply switch
system table target test thread timber today together tool track train tree
trouble unit update useful valley value version village voltage walk wall
warm washer water weather weekend wheel window winter wire wood workshop year
""".split()

TOP_LEVEL_NAMES = ["notes", "projects", "garden", "travel", "reading", "kitchen", "workshop"]
LANGUAGES = ["python", "sh", "cpp", "toml", "rust", "c"]
RAT_NAMES = ["sleepy_rat", "curious_rat", "rat_with_cheese", "rat_reading_markdown", "tiny_rat", "rat_on_a_ladder"]
# Under assets/, with their sizes.
BIG_FILES = {"img/photo.jpg": 1024 * 1024, "files/archive.bin": 5 * 1024 * 1024}
EXTERNAL_SITES = ["https://example.org", "https://example.com", "https://www.example.net", "https://docs.example.org"]


class Writer:
    """The seeded random source and the page paths that links may point to."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.page_paths = ["/"]

    def word(self):
        return self.rng.choice(WORDS)

    def words(self, low, high):
        return [self.word() for _ in range(self.rng.randint(low, high))]

    def title(self, low=2, high=5):
        words = self.words(low, high)
        return " ".join([words[0].capitalize()] + words[1:])

    def slug(self, low=1, high=3):
        return "-".join(self.words(low, high))

    def date(self, first_year=2019, last_year=2025):
        year = self.rng.randint(first_year, last_year)
        month = self.rng.randint(1, 12)
        day = self.rng.randint(1, 28)
        return f"{year:04d}-{month:02d}-{day:02d}"

    def link(self):
        text = " ".join(self.words(1, 3))
        if self.rng.random() < 0.5:
            return f"[{text}]({self.rng.choice(self.page_paths)})"
        return f"[{text}]({self.rng.choice(EXTERNAL_SITES)}/{self.slug(1, 2)})"

    def inline_run(self):
        """A few words, sometimes emphasised, set in code or made a link."""
        roll = self.rng.random()
        if roll < 0.08:
            return f"*{' '.join(self.words(1, 3))}*"
        if roll < 0.13:
            return f"**{' '.join(self.words(1, 2))}**"
        if roll < 0.18:
            return f"`{self.word()}_{self.word()}()`"
        if roll < 0.24:
            return self.link()
        return " ".join(self.words(2, 6))

    def sentence(self):
        runs = [self.inline_run() for _ in range(self.rng.randint(2, 5))]
        text = " ".join(runs)
        if text[0].isalpha():
            text = text[0].upper() + text[1:]
        return text + self.rng.choice([".", ".", ".", "?", "!"])

    def paragraph(self):
        sentences = " ".join(self.sentence() for _ in range(self.rng.randint(3, 6)))
        return wrap(sentences)


def wrap(text, width=78, indent=""):
    """Hard-wraps text at spaces, as people write Markdown in an editor."""
    lines, line = [], indent
    for word in text.split(" "):
        if len(line) + len(word) + 1 > width and line.strip():
            lines.append(line)
            line = indent
        line = f"{line} {word}" if line.strip() else line + word
    lines.append(line)
    return "\n".join(lines)


# ---------- Markdown blocks ----------

def heading(w):
    return f"{w.rng.choice(['##', '###'])} {w.title(2, 4)}"


def bullet_list(w):
    return "\n".join(f"- {w.sentence()}" for _ in range(w.rng.randint(3, 6)))


def ordered_list(w):
    return "\n".join(f"{n}. {w.sentence()}" for n in range(1, w.rng.randint(3, 6) + 1))


def task_list(w):
    return "\n".join(f"- [{w.rng.choice(['x', ' '])}] {' '.join(w.words(3, 7))}" for _ in range(w.rng.randint(3, 5)))


def blockquote(w):
    text = wrap(" ".join(w.sentence() for _ in range(w.rng.randint(1, 3))), width=76)
    quote = "\n".join(f"> {line}" for line in text.split("\n"))
    return f"{quote}\n>\n> — {w.title(1, 2)}"


def table(w):
    columns = w.rng.randint(3, 4)
    header = [w.title(1, 2) for _ in range(columns)]
    rows = []
    for _ in range(w.rng.randint(3, 6)):
        cells = [w.title(1, 3)] + [w.rng.choice([str(w.rng.randint(1, 999)), w.word(), f"`{w.word()}`"])
                                   for _ in range(columns - 1)]
        rows.append(cells)
    aligns = [":---"] + [w.rng.choice(["---", ":---:", "---:"]) for _ in range(columns - 1)]
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(aligns) + "|"]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows]
    return "\n".join(lines)


def code_block(w):
    language = w.rng.choice(LANGUAGES)
    name, other = w.word(), w.word()
    bodies = {
        "python": [f"def {name}_{other}(path):", f"    with open(path) as {name}:",
                   f"        rows = [line.split() for line in {name}]", f"    return sorted(rows, key=len)[:{w.rng.randint(2, 40)}]"],
        "sh": [f"mkdir -p ~/{name}/{other}", f"rsync -av --delete ./{name}/ host:/srv/{other}/",
               f"grep -rn '{other}' ~/{name} | wc -l"],
        "cpp": [f"std::vector<int> {name}_{other}(std::span<const int> values) {{", "    std::vector<int> result;",
                f"    for (int value : values) if (value > {w.rng.randint(1, 99)}) result.push_back(value);",
                "    return result;", "}"],
        "toml": [f"[{name}]", f'{other} = "{w.word()}"', f"limit = {w.rng.randint(1, 500)}", f"enabled = {w.rng.choice(['true', 'false'])}"],
        "rust": [f"fn {name}_{other}(input: &str) -> usize {{", f"    input.lines().filter(|line| line.contains(\"{w.word()}\")).count()", "}"],
        "c": [f"static int {name}_{other}(const char *text) {{", "    int count = 0;",
              f"    for (; *text; ++text) count += (*text == '{w.rng.choice('abcdefgh')}');", "    return count;", "}"],
    }
    return f"```{language}\n" + "\n".join(bodies[language]) + "\n```"


BLOCK_KINDS = {
    "heading": heading,
    "paragraph": Writer.paragraph,
    "bullets": bullet_list,
    "ordered": ordered_list,
    "tasks": task_list,
    "quote": blockquote,
    "table": table,
    "code": code_block,
}
BLOCK_WEIGHTS = {"heading": 2, "paragraph": 9, "bullets": 2, "ordered": 1, "tasks": 1, "quote": 1, "table": 1, "code": 2}


def front_matter(fields):
    lines = ["---toml"]
    for key, value in fields.items():
        lines.append(f'{key} = "{value}"' if isinstance(value, str) else f"{key} = {value}")
    lines.append("---")
    return "\n".join(lines) + "\n\n"


def section_text(w, required_kinds=()):
    """One dated section of 1 to 6 KB: front matter, then a mix of blocks."""
    fields = {"title": w.title(), "date_created": w.date()}
    if w.rng.random() < 0.4:
        fields["date_updated"] = w.date(int(fields["date_created"][:4]), 2025)
        fields["date_updated"] = max(fields["date_updated"], fields["date_created"])
    if w.rng.random() < 0.2:
        fields["index"] = w.rng.randint(0, 9)
    head = front_matter(fields)
    target = w.rng.randint(*SECTION_BYTES)
    blocks = [w.paragraph()] + [BLOCK_KINDS[kind](w) for kind in required_kinds]
    kinds, weights = list(BLOCK_WEIGHTS), list(BLOCK_WEIGHTS.values())
    while True:
        size = len(head) + sum(len(block) + 2 for block in blocks)
        block = BLOCK_KINDS[w.rng.choices(kinds, weights)[0]](w)
        if size + len(block) + 2 > SECTION_BYTES[1] or size >= target:
            break
        blocks.append(block)
    while len(head) + sum(len(block) + 2 for block in blocks) < SECTION_BYTES[0]:
        blocks.append(w.paragraph())
    return head + "\n\n".join(blocks) + "\n"


def header_text(w, title, children):
    text = front_matter({"title": title}) + w.paragraph() + "\n"
    if children:
        links = ", ".join(f"[{name.replace('-', ' ')}]({path})" for name, path in children)
        text += f"\nFurther down: {links}.\n"
    return text


# ---------- the tree of pages ----------

def plan_tree(w):
    """Returns the page directories as URL paths ("/", "/notes", ...), parents first."""
    pages = ["/"]
    children = {"/": []}
    for name in w.rng.sample(TOP_LEVEL_NAMES, 5):
        path = "/" + name
        pages.append(path)
        children["/"].append(path)
        children[path] = []
    while len(pages) < PAGE_DIRECTORIES:
        parent = w.rng.choice([p for p in pages if p != "/" and p.count("/") < MAX_DEPTH])
        if len(children[parent]) >= 4:
            continue
        name = str(w.rng.randint(2019, 2025)) if w.rng.random() < 0.2 else w.slug(1, 3)
        path = f"{parent}/{name}"
        if path in children:
            continue
        pages.append(path)
        children[parent].append(path)
        children[path] = []
    return pages, children


def write_pages(w, site, pages, children, bench_page):
    kinds = list(BLOCK_WEIGHTS)
    for path in pages:
        directory = site / path.lstrip("/")
        directory.mkdir(parents=True, exist_ok=True)
        title = SITE_NAME if path == "/" else path.rsplit("/", 1)[1].replace("-", " ")
        kids = [(p.rsplit("/", 1)[1], p) for p in children[path]]
        (directory / "header.md").write_text(header_text(w, title, kids))
        count = BENCH_PAGE_SECTIONS if path == bench_page else w.rng.randint(3, BENCH_PAGE_SECTIONS - 1)
        stems = set()
        for number in range(count):
            stem = w.slug(1, 3)
            while stem in stems or stem == "header":
                stem = w.slug(1, 3)
            stems.add(stem)
            # The bench page shows every kind of block at least once.
            required = kinds[number::count] if path == bench_page else ()
            (directory / f"{stem}.md").write_text(section_text(w, required))


# ---------- assets ----------

TEMPLATE = """<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <meta name="color-scheme" content="light dark">
  <title>${title} · @SITE@</title>
  <link rel="stylesheet" href="/assets/css/site.css">
  <link rel="alternate" type="application/atom+xml" title="@SITE@" href="/feed">
</head>
<body>
  <a class="skip-link" href="#content">Skip to the content</a>
  <nav class="site-nav" aria-label="Site">
    <a class="site-name" href="/">@SITE@</a>
    <ul>
@NAV@
      <li><a href="/feed">Feed</a></li>
    </ul>
  </nav>
  <header class="page-header">${header}</header>
  <div class="page-body">
    <main id="content">${content}</main>
    <aside class="sidebar" aria-label="Sidebar">${sidebar}</aside>
  </div>
  <footer class="site-footer">
    <p>Kept as Markdown files and rendered on every request. <a href="/feed">Atom feed</a>.</p>
  </footer>
</body>
</html>
"""

SITEMAP_MODULE = """---toml
title = "sitemap"
index = 1
---

You are at `${location}`, visit number ${visit_count}.

## On this page

${content}

## Site map

${sitemap}
"""

RATS_MODULE = """---toml
title = "rats"
index = 2
---

![${file_name}](${file_path})

A rat picked at random: *${file_name}*. Reload the page for another one.
"""


def template_text(top_level):
    nav = "\n".join(f'      <li><a href="{path}">{path[1:].capitalize()}</a></li>' for path in top_level)
    return TEMPLATE.replace("@SITE@", SITE_NAME).replace("@NAV@", nav)


def plain_module(w):
    return front_matter({"title": "about this site", "index": 3}) + w.paragraph() + "\n\n" + bullet_list(w) + "\n"


def rat_svg(w, name):
    fur = "#%02x%02x%02x" % (w.rng.randint(120, 200), w.rng.randint(110, 180), w.rng.randint(100, 170))
    x, y = w.rng.randint(80, 120), w.rng.randint(70, 90)
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="200" height="140" viewBox="0 0 200 140" role="img">
  <title>{name.replace('_', ' ')}</title>
  <rect width="200" height="140" rx="12" fill="#f1ede5"/>
  <path fill="none" stroke="#eea7a0" stroke-width="4" stroke-linecap="round" d="M{x - 40} {y + 20}C30 120 60 130 150 122"/>
  <ellipse cx="{x}" cy="{y}" rx="48" ry="30" fill="{fur}" stroke="#4a4038" stroke-width="2.5"/>
  <circle cx="{x + 40}" cy="{y - 22}" r="16" fill="{fur}" stroke="#4a4038" stroke-width="2.5"/>
  <circle cx="{x + 34}" cy="{y - 36}" r="7" fill="#eea7a0" stroke="#4a4038" stroke-width="2"/>
  <circle cx="{x + 46}" cy="{y - 24}" r="2.5" fill="#4a4038"/>
</svg>
"""


def stylesheet_text(w):
    """About 20 KB of the kind of CSS a hand-kept personal site grows."""
    parts = ["""/* Style sheet of the benchmark site. Sections and sidebar modules arrive as
 * <div id='stem' class='markdown-module'><code>file.md</code>...</div>. */

:root {
  color-scheme: light dark;
  --bg: #f6f4ef;
  --surface: #fffdf9;
  --text: #2b2a28;
  --muted: #6f6a62;
  --border: #e2ddd3;
  --accent: #b4542b;
  --link: #a14a24;
  --code-bg: #f1ede5;
  --measure: 44rem;
  --sidebar: 17rem;
  --radius: 10px;
  --font-text: "Iowan Old Style", "Palatino Linotype", Palatino, Georgia, serif;
  --font-ui: system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif;
  --font-mono: ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace;
}

@media (prefers-color-scheme: dark) {
  :root {
    --bg: #17181a;
    --surface: #1f2023;
    --text: #e4e2dd;
    --muted: #a09b93;
    --border: #34363b;
    --accent: #f0905f;
    --link: #f3a47c;
    --code-bg: #2a2c30;
  }
}

*, *::before, *::after { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font-family: var(--font-text); font-size: 1.125rem; line-height: 1.6; }
a { color: var(--link); text-underline-offset: 0.15em; }
a:hover { color: var(--accent); }
.skip-link { position: absolute; left: -999px; }
.skip-link:focus { left: 1rem; top: 1rem; background: var(--surface); padding: 0.5rem 1rem; }
.site-nav { display: flex; flex-wrap: wrap; gap: 1rem; align-items: baseline; padding: 1rem 2rem; font-family: var(--font-ui); border-bottom: 1px solid var(--border); }
.site-nav ul { display: flex; gap: 1rem; margin: 0; padding: 0; list-style: none; }
.site-name { font-weight: 700; text-decoration: none; }
.page-header { max-width: calc(var(--measure) + var(--sidebar) + 4rem); margin: 2rem auto 0; padding: 0 2rem; }
.page-body { display: grid; grid-template-columns: minmax(0, var(--measure)) var(--sidebar); gap: 2rem; max-width: calc(var(--measure) + var(--sidebar) + 4rem); margin: 0 auto; padding: 1rem 2rem 3rem; }
@media (max-width: 60rem) { .page-body { grid-template-columns: minmax(0, 1fr); } }
.markdown-module { background: var(--surface); border: 1px solid var(--border); border-radius: var(--radius); padding: 1.25rem 1.5rem; margin-bottom: 1.5rem; }
.markdown-module > code:first-child { display: block; font-size: 0.75rem; color: var(--muted); margin-bottom: 0.5rem; }
.timestamp { font-family: var(--font-ui); font-size: 0.8rem; color: var(--muted); margin: 0.25rem 0 0; }
.sidebar .markdown-module { font-size: 0.95rem; }
.sidebar img { max-width: 100%; height: auto; }
pre { background: var(--code-bg); padding: 1rem; border-radius: 6px; overflow-x: auto; font-size: 0.9rem; }
code { font-family: var(--font-mono); font-size: 0.92em; }
blockquote { margin: 1rem 0; padding: 0.25rem 1rem; border-left: 4px solid var(--accent); color: var(--muted); }
table { border-collapse: collapse; width: 100%; font-family: var(--font-ui); font-size: 0.95rem; }
th, td { border-bottom: 1px solid var(--border); padding: 0.4rem 0.6rem; text-align: left; }
.site-footer { text-align: center; font-family: var(--font-ui); font-size: 0.85rem; color: var(--muted); padding: 2rem; }
@media print { .site-nav, .sidebar, .site-footer { display: none; } .page-body { display: block; } }
"""]
    # Syntax colours, utility classes and per-page accents, as such sheets grow.
    tokens = ["keyword", "string", "number", "comment", "function", "type", "builtin", "operator", "punctuation",
              "variable", "constant", "attribute", "tag", "selector", "property", "regex", "escape", "label"]
    spacing = ["0", "0.25rem", "0.5rem", "0.75rem", "1rem", "1.5rem", "2rem", "3rem"]
    size = sum(len(part) for part in parts)
    counter = 0
    while size < STYLESHEET_BYTES:
        kind = counter % 4
        if kind == 0:
            token = tokens[(counter // 4) % len(tokens)]
            rule = (f".highlight .{token}-{counter // 4} {{ color: #{w.rng.randint(0, 0xffffff):06x}; "
                    f"font-weight: {w.rng.choice([400, 500, 600, 700])}; }}\n")
        elif kind == 1:
            side = w.rng.choice(["top", "bottom", "left", "right"])
            rule = f".m{side[0]}-{counter // 4} {{ margin-{side}: {w.rng.choice(spacing)}; }}\n"
        elif kind == 2:
            rule = (f".page-{w.slug(1, 2)} .markdown-module:nth-of-type({w.rng.randint(1, 8)}) h2 {{\n"
                    f"  border-bottom: 2px solid #{w.rng.randint(0, 0xffffff):06x};\n  padding-bottom: {w.rng.choice(spacing)};\n}}\n")
        else:
            rule = (f"@media (min-width: {w.rng.randint(30, 90)}rem) {{ .grid-{counter // 4} {{ display: grid; "
                    f"grid-template-columns: repeat({w.rng.randint(2, 6)}, minmax(0, 1fr)); gap: {w.rng.choice(spacing)}; }} }}\n")
        parts.append(rule)
        size += len(rule)
        counter += 1
    return "".join(parts)


def write_assets(w, site, top_level):
    assets = site / "assets"
    for folder in ["templates", "css", "sidebar", "img/random/rats"]:
        (assets / folder).mkdir(parents=True, exist_ok=True)
    (assets / "templates/page.html").write_text(template_text(top_level))
    (assets / "css/site.css").write_text(stylesheet_text(w))
    (assets / "sidebar/sitemap.md").write_text(SITEMAP_MODULE)
    (assets / "sidebar/rats.md").write_text(RATS_MODULE)
    (assets / "sidebar/about.md").write_text(plain_module(w))
    for name in RAT_NAMES:
        (assets / "img/random/rats" / f"{name}.svg").write_text(rat_svg(w, name))
    (assets / "robots.txt").write_text("User-agent: *\nDisallow:\n")
    # Bodies big enough that copying them costs more than answering: a photo
    # and a download, of bytes that do not compress.
    for relative, size in BIG_FILES.items():
        (assets / relative).parent.mkdir(parents=True, exist_ok=True)
        (assets / relative).write_bytes(w.rng.randbytes(size))


def generate(seed, out):
    w = Writer(seed)
    pages, children = plan_tree(w)
    w.page_paths = pages
    candidates = [p for p in pages if p.count("/") >= 2]
    bench_page = w.rng.choice([p for p in candidates if p.count("/") == 3] or candidates)
    site = out / "site"
    if site.exists():
        shutil.rmtree(site)
    site.mkdir(parents=True)
    write_pages(w, site, pages, children, bench_page)
    write_assets(w, site, [p for p in pages if p.count("/") == 1])
    (out / "page.txt").write_text(bench_page + "\n")
    return bench_page


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--out", type=pathlib.Path, required=True)
    args = parser.parse_args()
    page = generate(args.seed, args.out)
    print(f"site written to {args.out / 'site'}; bench page {page}", file=sys.stderr)


if __name__ == "__main__":
    main()
