"""What the model reads of real documents: files written at test time by the writers people use
(python-docx, openpyxl, odfpy, ebooklib, Python's own email), read through agentic_parse and
agentic_search on a session's workspace."""

import email.policy
from email.message import EmailMessage

import pytest

from kelvra_code import Agent
from scripted import config_text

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
