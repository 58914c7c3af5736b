"""Holds the template engine's reading of element content to headless Chromium's.

Usage: template_contexts_test.py <path to render_template> [unittest options]

Each case is a template with one action, rendered here with a value escaped as the engine
escapes it. Chromium says whether the value comes back whole, as the text or attribute value
that the escaping was for; the engine must accept the template exactly when it does, and then
render the same page. The elements are those whose start tag puts a browser's tokenizer in a
state other than markup, and a few ordinary ones beside them.
"""

import itertools
import os
import subprocess
import sys
import tempfile
import unittest

from chromium import serve_directory, start_browser

render_template = ""

ELEMENTS = (
    # Raw text, script data and plaintext
    "script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext",
    # RCDATA
    "textarea", "title",
    # Markup
    "p", "div", "pre", "listing", "object",
)

# Tries to end the element it is printed in, and carries bytes that text and RCDATA decode
# and raw text does not.
VALUE = "</{element}><b>&amp;\"'+1"

# Templates with one action each; the script returns the text that the value came back as,
# or null.
SHAPES = {
    "content": (
        "<{element}>{{{{.X}}}}</{element}>",
        """const e = document.getElementsByTagName(arguments[0])[0];
           return e && e.children.length === 0 ? e.textContent : null;"""),
    "after the end tag": (
        "<{element}>x</{element}><p id=\"after\">{{{{.X}}}}</p>",
        """const e = document.getElementById("after");
           return e ? e.textContent : null;"""),
    # A quoted value that holds the end tag and a script start tag, which is only an attribute
    # value where the content is markup.
    "attribute value holding the end tag": (
        "<{element}><p title=\"</{element}><script>{{{{.X}}}}\">x</p></{element}>",
        """const e = document.querySelector("p[title]");
           const t = "</" + arguments[0] + "><script>";
           return e && e.title.startsWith(t) ? e.title.slice(t.length) : null;"""),
}

# The browser's own reading of an element's content, for the messages.
READING = """
const e = document.getElementsByTagName(arguments[0])[0];
if (!document.getElementById("after")) return "plaintext";
if (e.getElementsByTagName("i").length) return "markup";
return e.textContent.startsWith("&amp;") ? "raw text" : "RCDATA";
"""

PAGE = "<!DOCTYPE html><body>{}"

ESCAPES = {"\0": "\ufffd", "\"": "&#34;", "&": "&amp;", "'": "&#39;", "+": "&#43;",
           "<": "&lt;", ">": "&gt;"}


def escape(s):
    return "".join(ESCAPES.get(c, c) for c in s)


class TemplateContextsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.site.cleanup)
        cls.server, cls.base = serve_directory(cls.site.name)
        cls.addClassCleanup(cls.server.server_close)
        cls.addClassCleanup(cls.server.shutdown)
        cls.user_data_dir = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
        cls.addClassCleanup(cls.user_data_dir.cleanup)
        cls.driver = start_browser(cls.user_data_dir.name)
        cls.addClassCleanup(cls.driver.quit)
        cls.page_numbers = itertools.count()

    def load(self, page):
        name = f"{next(self.page_numbers)}.html"
        with open(os.path.join(self.site.name, name), "w", encoding="utf-8") as f:
            f.write(page)
        self.driver.get(self.base + name)

    def reading(self, element):
        self.load(PAGE.format(f"<{element}>&amp;<i></i></{element}><p id=\"after\"></p>"))
        return self.driver.execute_script(READING, element)

    def test_engine_accepts_exactly_what_the_browser_reads_back(self):
        self.assertTrue(render_template, "pass the path of render_template as the first argument")
        for element in ELEMENTS:
            reading = self.reading(element)
            value = VALUE.format(element=element)
            for shape, (template, script) in SHAPES.items():
                with self.subTest(element=element, shape=shape, browser_reads=reading):
                    template = PAGE.format(template.format(element=element))
                    page = template.replace("{{.X}}", escape(value))
                    self.load(page)
                    read_back = self.driver.execute_script(script, element) == value
                    engine = subprocess.run([render_template, template, value],
                                            capture_output=True, text=True, check=False)
                    accepted = engine.returncode == 0
                    self.assertEqual(accepted, read_back,
                                     f"the engine {'accepts' if accepted else 'refuses'} "
                                     f"{template!r} ({engine.stderr.strip()}); the browser "
                                     f"{'reads' if read_back else 'does not read'} the value "
                                     "back")
                    if accepted:
                        self.assertEqual(engine.stdout, page)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and not args[0].startswith("-"):
        render_template = args.pop(0)
    unittest.main(argv=[sys.argv[0]] + args)
