"""What the model reads of real documents: files written at test time by the writers people use
(python-docx, openpyxl, odfpy, ebooklib, Python's own email), read through agentic_parse and
agentic_search on a session's workspace."""

import email.policy
from email.message import EmailMessage

import pytest

from kelvra_code import Agent
from scripted import config_text, provider, text_reply  # noqa: F401  (the fixture)

SENTENCE = "The API key must be rotated before Friday."


@pytest.fixture
def session(tmp_path):
    return Agent.create(config_text("http://127.0.0.1:9")).session(str(tmp_path))


def parse(session, name):
    result = session.tool("agentic_parse", {"path": name})
    return result.exit_code, result.output


def write_docx(path):
    import docx

    document = docx.Document()
    paragraph = document.add_paragraph()
    paragraph.add_run("Revenue grew by ")
    paragraph.add_run("ten").bold = True
    paragraph.add_run(" percent")
    paragraph.add_run("\tin total.")
    document.save(path)


def write_xlsx(path):
    import openpyxl
    from openpyxl.cell.rich_text import CellRichText, TextBlock
    from openpyxl.cell.text import InlineFont

    book = openpyxl.Workbook()
    sheet = book.active
    sheet["A1"] = CellRichText("grew by ", TextBlock(InlineFont(b=True), "ten"), " percent")
    sheet["B1"] = " padded "
    book.save(path)


def write_odt(path):
    from odf.opendocument import OpenDocumentText
    from odf.text import P, Span

    document = OpenDocumentText()
    paragraph = P(text="Revenue grew by ")
    paragraph.addElement(Span(text="ten"))
    paragraph.addText(" percent")
    document.text.addElement(paragraph)
    document.save(str(path))


@pytest.mark.parametrize(
    "name, write, expected",
    [
        ("report.docx", write_docx, "Revenue grew by ten percent\tin total."),
        ("book.xlsx", write_xlsx, "grew by ten percent\t padded"),
        ("notes.odt", write_odt, "Revenue grew by ten percent"),
    ],
)
def test_runs_keep_their_spacing(session, tmp_path, name, write, expected):
    write(tmp_path / name)
    code, output = parse(session, name)
    assert code == 0, output
    # The words as written: a run's own spaces stay and nothing is glued to its neighbour.
    assert " ".join(expected.split()) in " ".join(output.split()), output
    for glued in ("byten", "tenpercent"):
        assert glued not in output


def write_odt_layout(path):
    from odf.opendocument import OpenDocumentText
    from odf.text import LineBreak, P, S, Span, Tab

    document = OpenDocumentText()
    paragraph = P(text="KV")
    paragraph.addElement(Span(text="SPAN"))
    paragraph.addText("TEXT")
    paragraph.addElement(Tab())
    paragraph.addText("after tab")
    paragraph.addElement(LineBreak())
    paragraph.addText("next line")
    paragraph.addElement(S(c=3))
    paragraph.addText("spaced")
    document.text.addElement(paragraph)
    document.save(str(path))


def write_xlsx_values(path):
    import datetime

    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Ledger"
    sheet.append(["due", datetime.date(2024, 3, 15)])
    sheet.append(["at", datetime.datetime(2024, 3, 15, 10, 30, 5)])
    sheet.append(["alarm", datetime.time(7, 45)])
    sheet.append(["paid", True, False])
    sheet["B5"] = 45366
    sheet["B5"].number_format = "dd/mm/yyyy"
    sheet.append(["plain", 45366])
    book.create_sheet("Notes").append(["second sheet"])
    book.save(path)


def write_rtf_unicode(path):
    # Each \uN stands with its fallback for older readers: one character, or \ucN of them.
    path.write_text(
        r"{\rtf1\ansi\uc1 Gr\u252\'fc\u223?e, caf\u233?, \u8364? 5 "
        r"{\uc2 und \u20320\'3f\'3f}\u-10179?\u-8704? ok\par}"
    )


def write_mail_encoded(path):
    message = EmailMessage(policy=email.policy.SMTP)
    message["Subject"] = "Grüße zum Übergang — 日本"
    message["From"] = "Jürgen Müller <juergen@example.test>"
    message["To"] = "Zoë <zoe@example.test>, plain@example.test"
    message.set_content("Body text here.")
    path.write_bytes(message.as_bytes())


def write_html_template(path):
    path.write_text(
        "<!DOCTYPE html><html><head><title>T</title><meta charset='utf-8'>"
        "<template><p>HEADLEAK</p></template></head><body>"
        "<template><p>TEMPLATELEAK</p><div><h2>TEMPLATEHEADING</h2></div></template>"
        "<section>Kept <template><p>NESTEDLEAK</p></template>section</section>"
        "<p>Visible paragraph.</p></body></html>"
    )


def write_xhtml_template(path):
    path.write_text(
        '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title>'
        "<style><p>STYLELEAK</p></style><p>HEADLEAK</p></head><body>"
        "<template><p>TEMPLATELEAK</p><h1>TEMPLATEHEADING</h1></template>"
        "<section>Kept <template><p>NESTEDLEAK</p></template>section</section>"
        "<p>Visible paragraph.</p></body></html>"
    )


@pytest.mark.parametrize(
    "name, write, shown, hidden",
    [
        (
            "layout.odt",
            write_odt_layout,
            ["KVSPANTEXT\tafter tab\nnext line   spaced"],
            ["KV SPAN"],
        ),
        (
            "values.xlsx",
            write_xlsx_values,
            [
                "Ledger\n",
                "due\t2024-03-15\n",
                "at\t2024-03-15 10:30:05\n",
                "alarm\t07:45:00\n",
                "paid\tTRUE\tFALSE\n2024-03-15\nplain\t45366",
                "Notes\n",
                "second sheet",
            ],
            ["\n45366", "45366.", "\t1\t0"],
        ),
        ("unicode.rtf", write_rtf_unicode, ["Grüße, café, € 5 und 你\U0001f600 ok"], ["?"]),
        (
            "encoded.eml",
            write_mail_encoded,
            [
                "Subject: Grüße zum Übergang — 日本",
                "From: Jürgen Müller <juergen@example.test>",
                "To: Zoë <zoe@example.test>, plain@example.test",
            ],
            ["=?utf-8?"],
        ),
        (
            "template.html",
            write_html_template,
            ["Visible paragraph.", "Kept section"],
            ["HEADLEAK", "TEMPLATELEAK", "TEMPLATEHEADING", "NESTEDLEAK"],
        ),
        (
            "template.xhtml",
            write_xhtml_template,
            ["Visible paragraph.", "Kept section"],
            ["STYLELEAK", "HEADLEAK", "TEMPLATELEAK", "TEMPLATEHEADING", "NESTEDLEAK"],
        ),
    ],
)
def test_documents_read_as_their_readers_see_them(provider, tmp_path, name, write, shown, hidden):
    write(tmp_path / name)
    given = document_given_to_model(provider, tmp_path, name)
    for text in shown:
        assert text in given, (text, given)
    for text in hidden:
        assert text not in given, (text, given)


def document_given_to_model(provider, workspace, name):
    """The document's text as agentic_parse hands it to the model with a question."""
    provider.script([text_reply("noted")])
    session = Agent.create(provider.config()).session(str(workspace))
    result = session.tool("agentic_parse", {"path": name, "query": "What does it say?"})
    assert result.exit_code == 0, result.output
    content = provider.requests()[-1]["json"]["messages"][0]["content"]
    if not isinstance(content, str):
        content = "".join(block.get("text", "") for block in content)
    return content.split("--- DOCUMENT ---\n", 1)[1].split("\n--- END DOCUMENT ---", 1)[0]


def write_xhtml(path):
    path.write_text(
        '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Ops</title></head><body>'
        "<h1>Security notes</h1><p>Read this first.</p>"
        '<div class="note">The API key must be <span>rotated</span> before Friday.</div>'
        "<div>Second loose line</div></body></html>"
    )


def write_xml(path):
    path.write_text(
        f"<notes><p>Intro paragraph.</p><div>{SENTENCE}</div><item>Tail item</item></notes>"
    )


def write_epub(path):
    from ebooklib import epub

    book = epub.EpubBook()
    book.set_identifier("id-1")
    book.set_title("Ops")
    book.set_language("en")
    chapter = epub.EpubHtml(title="One", file_name="one.xhtml", lang="en")
    chapter.content = (
        f"<html><body><h1>Chapter</h1><p>Intro.</p><div>{SENTENCE}</div></body></html>"
    )
    book.add_item(chapter)
    book.toc = [chapter]
    book.spine = ["nav", chapter]
    book.add_item(epub.EpubNcx())
    book.add_item(epub.EpubNav())
    epub.write_epub(str(path), book)


@pytest.mark.parametrize(
    "name, write",
    [
        ("page.xhtml", write_xhtml),
        ("notes.xml", write_xml),
        ("book.epub", write_epub),
    ],
)
def test_text_outside_block_elements_is_kept_and_found(session, tmp_path, name, write):
    write(tmp_path / name)
    code, output = parse(session, name)
    assert code == 0, output
    assert SENTENCE in " ".join(output.split()), output
    if name == "page.xhtml":
        assert "Second loose line" in output and "Security notes" in output
    found = session.tool("agentic_search", {"query": "rotated before Friday", "mode": "deep"})
    assert found.exit_code == 0 and name in found.output, found.output


def test_mail_header_names_are_case_insensitive(session, tmp_path):
    message = EmailMessage(policy=email.policy.SMTP)
    message["subject"] = "Quarterly numbers"
    message["FROM"] = "ada@example.test"
    message.set_content("Body text here.")
    (tmp_path / "mail.eml").write_bytes(message.as_bytes())
    code, output = parse(session, "mail.eml")
    assert code == 0, output
    assert "Subject: Quarterly numbers" in output
    assert "From: ada@example.test" in output
    assert "Body text here." in output


def test_rtf_tables_and_information_stay_out_of_the_text(session, tmp_path):
    (tmp_path / "letter.rtf").write_text(
        r"{\rtf1\ansi\deff0{\fonttbl{\f0\fswiss Helvetica;}{\f1 Courier New;}}"
        r"{\colortbl;\red255\green0\blue0;}{\*\generator Writer 1.0;}"
        r"{\info{\title Secret title}{\author Ada}}"
        r"\f0 Dear Bob,\par Thanks for the {\b brace \{ and \}} notes.\par}"
    )
    code, output = parse(session, "letter.rtf")
    assert code == 0, output
    assert "Dear Bob," in output and "Thanks for the brace { and } notes." in output
    for leaked in ("Helvetica", "Courier", "red255", "Writer 1.0", "Secret title", "Ada"):
        assert leaked not in output


def test_a_corrupt_document_is_reported(session, tmp_path):
    (tmp_path / "broken.docx").write_text("this is not a zip archive\n")
    code, output = parse(session, "broken.docx")
    # The text read may still follow, but the result says the parser failed and why.
    assert "Parser failed" in output and "default-parser" in output, output
    assert "zip" in output
    (tmp_path / "binary.docx").write_bytes(b"\x00\xff\xfe not text")
    code, output = parse(session, "binary.docx")
    assert code == 1
    assert "Cannot parse" in output and "default-parser" in output, output
