"""What the model reads of real documents: files written at test time by the writers people use
(python-docx, openpyxl, odfpy, ebooklib, Python's own email), read through agentic_parse and
agentic_search on a session's workspace."""

import email.policy
import json
import os
import re
import subprocess
import sys
import textwrap
import time
import zipfile
from email.message import EmailMessage
from pathlib import Path

import pytest

from helpers import MODULE_DIR, UNDER_ASAN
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


def add_lists(parent):
    """A flat list and a nested one, as odfpy writes them, into `parent`."""
    from odf.text import List, ListItem, P

    flat = List()
    for word in ("FLATONE", "FLATTWO", "FLATTHREE"):
        item = ListItem()
        item.addElement(P(text=word))
        flat.addElement(item)
    parent.addElement(flat)
    nested = List()
    for word, inner_words in (("outer one", ("inner a", "inner b")), ("outer two", ())):
        item = ListItem()
        item.addElement(P(text=word))
        if inner_words:
            inner = List()
            for inner_word in inner_words:
                inner_item = ListItem()
                inner_item.addElement(P(text=inner_word))
                inner.addElement(inner_item)
            item.addElement(inner)
        nested.addElement(item)
    parent.addElement(nested)


def write_odt_lists(path):
    from odf.opendocument import OpenDocumentText

    document = OpenDocumentText()
    add_lists(document.text)
    document.save(str(path))


def write_odp_lists(path):
    from odf.draw import Frame, Page, TextBox
    from odf.opendocument import OpenDocumentPresentation
    from odf.style import MasterPage, PageLayout

    document = OpenDocumentPresentation()
    layout = PageLayout(name="layout")
    document.automaticstyles.addElement(layout)
    master = MasterPage(name="master", pagelayoutname=layout)
    document.masterstyles.addElement(master)
    page = Page(masterpagename=master)
    document.presentation.addElement(page)
    frame = Frame(width="20cm", height="10cm", x="1cm", y="1cm")
    page.addElement(frame)
    box = TextBox()
    frame.addElement(box)
    add_lists(box)
    document.save(str(path))


LIST_LINES = "* FLATONE\n* FLATTWO\n* FLATTHREE"
NESTED_LINES = "* outer one\n  * inner a\n  * inner b\n* outer two"


def write_mail_latin1(path):
    from email.mime.text import MIMEText

    message = MIMEText("Caf\u00e9 cr\u00e8me, se\u00f1or.", "plain", "iso-8859-1")
    message["Subject"] = "Latin"
    path.write_bytes(message.as_bytes())


def write_mail_cp1252(path):
    from email.mime.text import MIMEText

    message = MIMEText("\u201cQuoted\u201d \u2013 costs \u20ac5", "plain", "windows-1252")
    message["Subject"] = "Smart"
    path.write_bytes(message.as_bytes())


def write_rtf_table(path):
    path.write_text(
        r"{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0 Arial;}}"
        r"\trowd\cellx2000\cellx4000\intbl A1\cell B1\cell\row "
        r"\trowd\cellx2000\cellx4000\intbl 12\cell 34\cell\row "
        r"\pard After the table \'93quoted\'94 \'96 \'80 5\tab end\par}"
    )


def write_csv_bom(path):
    path.write_bytes(b"\xef\xbb\xbfname,qty\r\napple,3\r\npear,4\r\n")


def write_xlsx_hidden_and_formula(path):
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Shown"
    sheet.append([1])
    sheet.append([2])
    sheet["A3"] = "=SUM(A1:A2)"
    secret = book.create_sheet("Secret")
    secret.append(["kept out of sight"])
    secret.sheet_state = "hidden"
    book.save(path)


W_NAMESPACE = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def write_docx_tracked(path):
    """Tracked changes as Word records them (python-docx writes none): an insertion, a deletion
    and a sentence moved from the first paragraph to the last; then a non-breaking hyphen and a
    positional tab."""
    import docx
    from docx.oxml import parse_xml

    def runs(xml):
        return parse_xml(f"<w:p {W_NAMESPACE}>{xml}</w:p>").getchildren()

    author = 'w:id="{}" w:author="Ada" w:date="2026-12-01T10:00:00Z"'
    document = docx.Document()
    first = document.add_paragraph("Opening words. ")
    for element in runs(
        f'<w:moveFromRangeStart {author.format(1)} w:name="move1"/>'
        f"<w:moveFrom {author.format(2)}><w:r><w:t>MOVEDSENTENCE goes later.</w:t></w:r>"
        '</w:moveFrom><w:moveFromRangeEnd w:id="1"/>'
        f'<w:ins {author.format(3)}><w:r><w:t xml:space="preserve">INSERTED words </w:t>'
        f"</w:r></w:ins><w:del {author.format(4)}><w:r><w:delText>DELETEDWORDS</w:delText>"
        "</w:r></w:del><w:r><w:t>stay.</w:t></w:r>"
    ):
        first._p.append(element)
    marks = document.add_paragraph("well")
    for element in runs(
        "<w:r><w:noBreakHyphen/><w:t>known</w:t></w:r>"
        '<w:r><w:ptab w:relativeTo="margin" w:alignment="right" w:leader="none"/>'
        "<w:t>right side</w:t></w:r>"
    ):
        marks._p.append(element)
    last = document.add_paragraph("Closing words. ")
    for element in runs(
        f'<w:moveToRangeStart {author.format(5)} w:name="move1"/>'
        f"<w:moveTo {author.format(6)}><w:r><w:t>MOVEDSENTENCE goes later.</w:t></w:r>"
        '</w:moveTo><w:moveToRangeEnd w:id="5"/>'
    ):
        last._p.append(element)
    document.save(path)


def write_odt_tracked(path):
    """An ODT as an office suite saves it with changes tracked: a deleted paragraph kept in the
    change record, an inserted word marked in place, and a comment on a sentence."""
    from odf.dc import Creator, Date
    from odf.namespaces import XMLNS
    from odf.office import Annotation, AnnotationEnd, ChangeInfo
    from odf.opendocument import OpenDocumentText
    from odf.text import (
        ChangedRegion,
        ChangeStart,
        ChangeEnd,
        Deletion,
        Insertion,
        P,
        TrackedChanges,
    )

    document = OpenDocumentText()
    changes = TrackedChanges()
    for ident, kind, removed in (
        ("ct1", Deletion, "DELETEDPARAGRAPH was here."),
        ("ct2", Insertion, None),
    ):
        region = ChangedRegion(id=ident, qattributes={(XMLNS, "id"): ident})
        change = kind()
        info = ChangeInfo()
        info.addElement(Creator(text="Ada"))
        info.addElement(Date(text="2026-12-01T10:00:00"))
        change.addElement(info)
        if removed:
            change.addElement(P(text=removed))
        region.addElement(change)
        changes.addElement(region)
    document.text.addElement(changes)
    kept = P(text="Kept paragraph with an ")
    kept.addElement(ChangeStart(changeid="ct2"))
    kept.addText("INSERTEDWORD")
    kept.addElement(ChangeEnd(changeid="ct2"))
    kept.addText(" in it.")
    document.text.addElement(kept)
    remarked = P(text="The figure ")
    note = Annotation(name="c1")
    note.addElement(Creator(text="Ada"))
    note.addElement(Date(text="2026-12-01T10:00:00"))
    note.addElement(P(text="COMMENTTEXT check this"))
    remarked.addElement(note)
    remarked.addText("rose sharply")
    remarked.addElement(AnnotationEnd(name="c1"))
    remarked.addText(" in March.")
    document.text.addElement(remarked)
    document.save(str(path))


def write_ods_comment(path):
    from odf.dc import Creator, Date
    from odf.office import Annotation
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P

    document = OpenDocumentSpreadsheet()
    table = Table(name="Sheet1")
    row = TableRow()
    label = TableCell(valuetype="string")
    label.addElement(P(text="total"))
    row.addElement(label)
    value = TableCell(valuetype="float", value="42")
    note = Annotation()
    note.addElement(Creator(text="Ada"))
    note.addElement(Date(text="2026-12-01T10:00:00"))
    note.addElement(P(text="CELLCOMMENT check this"))
    value.addElement(note)
    value.addElement(P(text="42"))
    row.addElement(value)
    table.addElement(row)
    document.spreadsheet.addElement(table)
    document.save(str(path))


def write_pptx_reordered(path):
    """A deck of twelve slides whose last one was moved to the front, as a user drags it there:
    the slide list changes, the slide parts keep their names."""
    from pptx import Presentation

    deck = Presentation()
    for number in range(1, 13):
        slide = deck.slides.add_slide(deck.slide_layouts[5])
        slide.shapes.title.text = f"SLIDETITLE{number:02d}"
    slides = deck.slides._sldIdLst
    last = slides[-1]
    slides.remove(last)
    slides.insert(0, last)
    deck.save(path)


def write_rtf_raw_bytes(path):
    # 8-bit text as older writers save it: raw bytes of the code page, and an object's data
    # behind \bin whose bytes are anything, braces included.
    path.write_bytes(
        b"{\\rtf1\\ansi\\ansicpg1252\\deff0 caf\xe9 cr\xe8me \x93quoted\x94 \\'80 5\\par "
        b"{\\object{\\*\\objdata \\bin12 }}\xff\x00\\par BINLEAK}}After the object.\\par "
        b"Inline \\bin6 }{\x00\xfe\\ data skipped.\\par}"
    )


def write_rtf_utf8(path):
    path.write_bytes(
        "{\\rtf1\\ansi\\ansicpg1252 Gr\u00fc\u00dfe \u2014 \u65e5\u672c\\par}".encode()
    )


@pytest.mark.parametrize(
    "name, write, shown, hidden",
    [
        ("lists.odt", write_odt_lists, [LIST_LINES, NESTED_LINES], []),
        ("lists.odp", write_odp_lists, [LIST_LINES, NESTED_LINES], []),
        ("latin1.eml", write_mail_latin1, ["Caf\u00e9 cr\u00e8me, se\u00f1or."], ["\ufffd"]),
        ("cp1252.eml", write_mail_cp1252, ["\u201cQuoted\u201d \u2013 costs \u20ac5"], ["\ufffd"]),
        (
            "table.rtf",
            write_rtf_table,
            ["A1\tB1\n12\t34\nAfter the table \u201cquoted\u201d \u2013 \u20ac 5\tend"],
            ["B11234", "\x93", "\x80"],
        ),
        ("tab.docx", write_docx, ["ten percent\tin total."], ["percent in total"]),
        ("bom.csv", write_csv_bom, ["name,qty\napple,3\npear,4"], ["\ufeff", "\r"]),
        (
            "hidden.xlsx",
            write_xlsx_hidden_and_formula,
            ["Shown\n", "1\n2\n=SUM(A1:A2)", "Secret (hidden)\n", "kept out of sight"],
            [],
        ),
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
            "tracked.docx",
            write_docx_tracked,
            [
                "Opening words. INSERTED words stay.",
                "well-known\tright side",
                "Closing words. MOVEDSENTENCE goes later.",
            ],
            ["DELETEDWORDS", "wellknown"],
        ),
        (
            "tracked.odt",
            write_odt_tracked,
            [
                "Kept paragraph with an INSERTEDWORD in it.",
                "The figure rose sharply in March.",
                "Comment by Ada: COMMENTTEXT check this",
            ],
            ["DELETEDPARAGRAPH", "2026-12-01"],
        ),
        (
            "comment.ods",
            write_ods_comment,
            ["total\t42", "Comment by Ada: CELLCOMMENT check this"],
            ["CELLCOMMENT check this 42", "2026-12-01"],
        ),
        (
            "raw.rtf",
            write_rtf_raw_bytes,
            ["café crème \u201cquoted\u201d € 5", "After the object.", "Inline data skipped."],
            ["BINLEAK", "LEAK", "\ufffd"],
        ),
        ("utf8.rtf", write_rtf_utf8, ["Grüße — 日本"], ["\ufffd", "Ã"]),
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
    if name in ("tracked.docx", "tracked.odt"):
        assert given.count("MOVEDSENTENCE") + given.count("COMMENTTEXT") == 1, given
    if name.startswith("lists."):
        # Each item once: neither the item nor its paragraph repeats the other.
        for word in ("FLATONE", "FLATTWO", "FLATTHREE", "outer one", "inner a", "inner b"):
            assert given.count(word) == 1, (word, given)


def test_slides_come_in_the_order_the_deck_shows(provider, tmp_path):
    write_pptx_reordered(tmp_path / "deck.pptx")
    given = document_given_to_model(provider, tmp_path, "deck.pptx")
    order = [12] + list(range(1, 12))
    at = [given.index(f"SLIDETITLE{number:02d}") for number in order]
    assert at == sorted(at), given
    # Each slide keeps the page its part is named by.
    assert "ppt/slides/slide12.xml" in given[: given.index("SLIDETITLE12")], given


# A text box as Word writes it: DrawingML in mc:Choice and, unless `vml` is false, its VML copy
# in mc:Fallback; without the copy it stands in the run on its own.
TEXT_BOX_DRAWING = (
    '<w:drawing><wp:anchor distT="0" distB="0" distL="0" distR="0" simplePos="0"'
    ' relativeHeight="1" behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1">'
    '<wp:simplePos x="0" y="0"/><wp:positionH relativeFrom="column"><wp:posOffset>0'
    '</wp:posOffset></wp:positionH><wp:positionV relativeFrom="paragraph"><wp:posOffset>0'
    '</wp:posOffset></wp:positionV><wp:extent cx="914400" cy="457200"/><wp:wrapNone/>'
    '<wp:docPr id="1" name="Text Box 1"/><a:graphic><a:graphicData'
    ' uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><wps:wsp>'
    "<wps:txbx><w:txbxContent><w:p><w:r><w:t>TEXTBOXTEXT inside</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>BOXSECOND line</w:t></w:r></w:p></w:txbxContent></wps:txbx>"
    "<wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing>"
)
TEXT_BOX_VML = (
    '<w:pict><v:shape id="box" style="width:72pt;height:36pt"><v:textbox><w:txbxContent>'
    "<w:p><w:r><w:t>TEXTBOXTEXT inside</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>BOXSECOND line</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape>"
    "</w:pict>"
)
TEXT_BOX_NAMESPACES = (
    'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    ' xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"'
    ' xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'
    ' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
    ' xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"'
    ' xmlns:v="urn:schemas-microsoft-com:vml"'
)


def write_docx_text_box(path, form):
    """Paragraphs around one that anchors a text box, in `form`: "both" (a choice and its VML
    fallback), "drawing" (DrawingML alone) or "vml" (VML alone, as older writers have it)."""
    import docx
    from docx.oxml import parse_xml

    document = docx.Document()
    document.add_paragraph("BEFORE the box")
    anchor = document.add_paragraph("ANCHOR text ")
    if form == "both":
        inner = (
            f'<mc:AlternateContent><mc:Choice Requires="wps">{TEXT_BOX_DRAWING}</mc:Choice>'
            f"<mc:Fallback>{TEXT_BOX_VML}</mc:Fallback></mc:AlternateContent>"
        )
    else:
        inner = TEXT_BOX_DRAWING if form == "drawing" else TEXT_BOX_VML
    anchor._p.append(parse_xml(f"<w:r {TEXT_BOX_NAMESPACES}>{inner}</w:r>"))
    anchor.add_run("after the box")
    document.add_paragraph("AFTER the box")
    document.save(path)


@pytest.mark.parametrize("form", ["both", "drawing", "vml"])
def test_a_docx_text_box_is_read_once_after_its_paragraph(provider, tmp_path, form):
    write_docx_text_box(tmp_path / "box.docx", form)
    given = document_given_to_model(provider, tmp_path, "box.docx")
    for word in ("TEXTBOXTEXT", "BOXSECOND", "ANCHOR", "BEFORE", "AFTER"):
        assert given.count(word) == 1, (word, given)
    # The box's paragraphs follow the one that anchors it, each on its own, and the anchor's own
    # text is whole without them.
    order = [given.index(w) for w in ("BEFORE", "ANCHOR", "TEXTBOXTEXT", "BOXSECOND", "AFTER")]
    assert order == sorted(order), given
    assert "ANCHOR text after the box" in given, given


def write_ods_rows(path, rows):
    """A spreadsheet of `rows`, each a list of (text or None, repeat) cells as LibreOffice stores
    equal neighbours: one cell with table:number-columns-repeated."""
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P

    document = OpenDocumentSpreadsheet()
    table = Table(name="Sheet1")
    for cells in rows:
        row = TableRow()
        for text, repeat in cells:
            attributes = {"numbercolumnsrepeated": repeat} if repeat > 1 else {}
            if text is not None:
                attributes["valuetype"] = "string"
            cell = TableCell(**attributes)
            if text is not None:
                cell.addElement(P(text=text))
            row.addElement(cell)
        table.addElement(row)
    document.spreadsheet.addElement(table)
    document.save(str(path))


def test_repeated_ods_cells_are_shown_as_many_times(provider, tmp_path):
    write_ods_rows(
        tmp_path / "repeated.ods",
        [
            [("name", 1), ("score", 3)],
            [("5", 3), (None, 2), ("last", 1), (None, 1020)],
        ],
    )
    given = document_given_to_model(provider, tmp_path, "repeated.ods")
    # Empty cells, trailing or not, leave nothing; the repeated ones are there as many times.
    assert "name\tscore\tscore\tscore\n5\t5\t5\tlast" in given, given
    assert "last\t" not in given


def test_a_run_of_empty_repeated_cells_stays_cheap(session, tmp_path):
    # As LibreOffice ends each row and the sheet: runs of thousands of empty repeated cells.
    write_ods_rows(
        tmp_path / "sparse.ods",
        [[("a", 1), (None, 16_000), ("b", 1), (None, 16_000)]] * 200 + [[(None, 16_000)]],
    )
    start = time.monotonic()
    code, output = parse(session, "sparse.ods")
    assert time.monotonic() - start < 2.0
    assert code == 0, output
    assert "a\tb" in output and "\t\t" not in output, output[:2000]


def write_odt_content(path, body):
    """An ODT container whose content.xml holds `body` as the document's text."""
    content = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
        ' xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
        f"<office:body><office:text>{body}</office:text></office:body></office:document-content>"
    )
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("mimetype", "application/vnd.oasis.opendocument.text")
        archive.writestr("content.xml", content)


def test_deeply_nested_lists_and_paragraphs_parse_in_linear_time(session, tmp_path):
    levels = 50_000
    lists = (
        "<text:list><text:list-item><text:p>TOPWORD</text:p>"
        + "<text:list><text:list-item>" * levels
        + "<text:p>DEEPWORD</text:p>"
        + "</text:list-item></text:list>" * levels
        + "</text:list-item></text:list>"
    )
    write_odt_content(tmp_path / "lists.odt", lists)
    paragraphs = "<text:p>" * levels + "INNERWORD" + "</text:p>" * levels
    write_odt_content(tmp_path / "paragraphs.odt", paragraphs)
    for name, words in (("lists.odt", ("TOPWORD", "DEEPWORD")), ("paragraphs.odt", ("INNERWORD",))):
        start = time.monotonic()
        code, output = parse(session, name)
        assert time.monotonic() - start < 1.0, name
        assert code == 0, output
        for word in words:
            assert output.count(word) == 1, (word, output[:2000])


def run_host_script(script, workspace, timeout):
    """Runs `script` as a host process of its own on `workspace` (its argument) and returns what
    it printed. Only the module and the test helpers: what the test process has imported is no
    part of it."""
    tests = str(Path(__file__).parent)
    done = subprocess.run(
        [sys.executable, "-c", script, str(workspace)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([MODULE_DIR, tests])},
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_repeated_spaces_cannot_blow_up_memory(tmp_path):
    write_odt_content(
        tmp_path / "spaces.odt", "<text:p>" + '<text:s text:c="1024"/>' * 100_000 + "x</text:p>"
    )
    script = textwrap.dedent(
        """
        import sys
        from kelvra_code import Agent
        from scripted import config_text
        session = Agent.create(config_text("http://127.0.0.1:9")).session(sys.argv[1])
        result = session.tool("agentic_parse", {"path": "spaces.odt"})
        assert result.exit_code == 0, result.output
        # The peak of this process's own memory: getrusage would count the parent's at the fork.
        with open("/proc/self/status") as status:
            print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
        """
    )
    peak_kib = int(run_host_script(script, tmp_path, 60).split()[-1])
    # Under AddressSanitizer the same run shows its quarantine and shadow too, still far below
    # what building the expanded text would take there.
    assert peak_kib < (600 if UNDER_ASAN else 100) * 1024, peak_kib


def document_given_to_model(provider, workspace, name, max_chars=None):
    """The document's text as agentic_parse hands it to the model with a question."""
    provider.script([text_reply("noted")])
    session = Agent.create(provider.config()).session(str(workspace))
    args = {"path": name, "query": "What does it say?"}
    if max_chars:
        args["max_chars"] = max_chars
    result = session.tool("agentic_parse", args)
    assert result.exit_code == 0, result.output
    content = provider.requests()[-1]["json"]["messages"][0]["content"]
    if not isinstance(content, str):
        content = "".join(block.get("text", "") for block in content)
    return content.split("--- DOCUMENT ---\n", 1)[1].split("\n--- END DOCUMENT ---", 1)[0]


# --- PDF pages as writers lay them out -------------------------------------------------------

COLUMN_LINES = 40


def platypus_columns(path, story):
    """A page of two frames side by side that reportlab's layout fills one after the other."""
    from reportlab.lib.pagesizes import A4
    from reportlab.platypus import BaseDocTemplate, Frame, PageTemplate

    width, height = A4
    column = (width - 100) / 2
    frames = [Frame(40, 40, column, height - 80), Frame(60 + column, 40, column, height - 80)]

    document = BaseDocTemplate(str(path), pagesize=A4, invariant=1)
    document.addPageTemplates([PageTemplate(frames=frames)])
    document.build(story)


def column_story(first, second, table=None):
    from reportlab.lib.styles import getSampleStyleSheet
    from reportlab.platypus import Paragraph, Table

    normal = getSampleStyleSheet()["Normal"]
    story = [
        Paragraph(f"{first}{i:02d} opens a sentence that runs on a while.", normal)
        for i in range(COLUMN_LINES)
    ]
    if table:
        story.append(Table(table))
    story += [
        Paragraph(f"{second}{i:02d} goes on in words of its own here.", normal)
        for i in range(COLUMN_LINES)
    ]
    return story


def write_pdf_reportlab_columns(path):
    platypus_columns(path, column_story("LEFTCOL", "RIGHTCOL"))


def write_pdf_reportlab_columns_table(path):
    rows = [["Key", "Value", "Unit"], ["alpha", "11", "kg"], ["beta", "22", "m"]]
    platypus_columns(path, column_story("LEFTCOL", "RIGHTCOL", rows))


def write_pdf_fpdf_columns(path):
    from fpdf import FPDF

    pdf = FPDF()
    pdf.add_page()
    pdf.set_font("helvetica", size=11)
    with pdf.text_columns(ncols=2, text_align="L") as columns:
        for word in ("LEFTCOL", "RIGHTCOL"):
            for i in range(45):
                columns.write(f"{word}{i:02d} carries a handful of words. ")
                columns.ln()
    pdf.output(str(path))


PRICE_ROWS = [["Name", "Units", "Price"]] + [[f"item{i}", str(i * 3), f"{i}.50"] for i in range(8)]


def write_pdf_reportlab_table(path):
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.styles import getSampleStyleSheet
    from reportlab.platypus import Paragraph, SimpleDocTemplate, Table

    styles = getSampleStyleSheet()
    document = SimpleDocTemplate(str(path), pagesize=A4, invariant=1)
    document.build(
        [
            Paragraph("Price list", styles["Heading1"]),
            Table(PRICE_ROWS),
            Paragraph("After the table.", styles["Normal"]),
        ]
    )


def write_pdf_fpdf_table(path):
    from fpdf import FPDF

    pdf = FPDF()
    pdf.add_page()
    pdf.set_font("helvetica", size=11)
    with pdf.table() as table:
        for cells in PRICE_ROWS:
            row = table.row()
            for cell in cells:
                row.cell(cell)
    pdf.output(str(path))


def write_pdf_reportlab_rotated(path):
    from reportlab.pdfgen import canvas

    page = canvas.Canvas(str(path), pagesize=(595.28, 841.89), invariant=1)
    page.setPageRotation(90)
    page.setFont("Helvetica", 12)
    for i, line in enumerate(["Turned page first line.", "Turned page second line."]):
        page.drawString(72, 500 - 18 * i, line)
    page.showPage()
    page.save()


def write_pdf_reportlab_rotated_columns(path):
    """A page turned a quarter (/Rotate 90) holding two columns, the left one drawn first."""
    from reportlab.pdfgen import canvas

    page = canvas.Canvas(str(path), pagesize=(595.28, 841.89), invariant=1)
    page.setPageRotation(90)
    page.setFont("Helvetica", 10)
    for column, word in enumerate(["LEFTCOL", "RIGHTCOL"]):
        for i in range(COLUMN_LINES):
            page.drawString(40 + column * 290, 575 - 14 * i, f"{word}{i:02d} opens a sentence.")
    page.showPage()
    page.save()


def write_pdf_reportlab_drawn_across(path):
    """Two columns drawn line by line across the page: a line of the left one, then the line
    beside it of the right one."""
    from reportlab.pdfgen import canvas

    page = canvas.Canvas(str(path), invariant=1)
    page.setFont("Helvetica", 11)
    for i in range(COLUMN_LINES):
        for column, word in enumerate(["LEFTCOL", "RIGHTCOL"]):
            page.drawString(50 + column * 270, 800 - 16 * i, f"{word}{i:02d} says this here.")
    page.showPage()
    page.save()


def write_pdf_fpdf_landscape(path):
    from fpdf import FPDF

    pdf = FPDF()
    pdf.add_page(orientation="L")
    pdf.set_font("helvetica", size=12)
    pdf.cell(text="Landscape page first line.")
    pdf.ln()
    pdf.cell(text="Landscape page second line.")
    pdf.output(str(path))


def write_pdf_reportlab_one_column(path):
    from reportlab.pdfgen import canvas

    page = canvas.Canvas(str(path), invariant=1)
    page.setFont("Helvetica", 12)
    y = 780
    for line in [
        "Portable Document Heading",
        "",
        "This page holds enough ordinary words to pass the quality test of the parser,",
        "so that no OCR provider is ever asked to read it again from the image.",
    ]:
        page.drawString(72, y, line)
        y -= 18
    page.showPage()
    page.save()


COLUMN_ORDER = [f"LEFTCOL{i:02d}" for i in (0, 1, 20, 39)] + [
    f"RIGHTCOL{i:02d}" for i in (0, 1, 20, 39)
]
PRICE_LINES = ["Name Units Price", "item3 9 3.50", "item7 21 7.50"]


@pytest.mark.parametrize(
    "name, write, order, lines",
    [
        ("columns.pdf", write_pdf_reportlab_columns, COLUMN_ORDER, []),
        ("fpdf-columns.pdf", write_pdf_fpdf_columns, COLUMN_ORDER, []),
        (
            "columns-table.pdf",
            write_pdf_reportlab_columns_table,
            COLUMN_ORDER,
            ["Key Value Unit", "alpha 11 kg", "beta 22 m"],
        ),
        (
            "table.pdf",
            write_pdf_reportlab_table,
            ["Price list", "item0", "After the table."],
            PRICE_LINES,
        ),
        ("fpdf-table.pdf", write_pdf_fpdf_table, ["Name", "item0", "item7"], PRICE_LINES),
        (
            "turned.pdf",
            write_pdf_reportlab_rotated,
            [],
            ["Turned page first line.", "Turned page second line."],
        ),
        ("turned-columns.pdf", write_pdf_reportlab_rotated_columns, COLUMN_ORDER, []),
        ("drawn-across.pdf", write_pdf_reportlab_drawn_across, COLUMN_ORDER, []),
        (
            "landscape.pdf",
            write_pdf_fpdf_landscape,
            [],
            ["Landscape page first line.", "Landscape page second line."],
        ),
    ],
)
def test_pdf_pages_read_in_reading_order(provider, tmp_path, name, write, order, lines):
    write(tmp_path / name)
    given = document_given_to_model(provider, tmp_path, name)
    # A column is read whole before the next; a table's rows stay rows, each a line of its own.
    for marker in order:
        assert given.count(marker) == 1, (marker, given)
    at = [given.index(marker) for marker in order]
    assert at == sorted(at), given
    text_lines = [" ".join(line.split()) for line in given.splitlines()]
    for line in lines:
        assert line in text_lines, (line, given)
    # The writers' pages read the same way by another reader of PDF text, as far as it orders;
    # it reads in drawing order, so not a page drawn across its columns.
    if name == "drawn-across.pdf":
        return
    from pypdf import PdfReader

    oracle = "\n".join(page.extract_text() for page in PdfReader(tmp_path / name).pages)
    oracle_at = [oracle.index(marker) for marker in order]
    assert oracle_at == sorted(oracle_at)


def write_pdf_random_page(path, seed):
    """A page drawn line by line, as a writer fills it: one column of paragraphs (an empty line
    between them) or two columns side by side, left first, in a random font size, gutter and
    length of text."""
    import random

    from reportlab.pdfgen import canvas

    rng = random.Random(seed)
    columns = 1 + seed % 2
    size = rng.choice([8, 9, 10, 11, 12])
    gutter = rng.uniform(14, 40)
    width, height = 595.28, 841.89
    column = (width - 100 - gutter * (columns - 1)) / columns
    words = "ordinary words of a sentence that runs on across the page until it ends".split()
    page = canvas.Canvas(str(path), pagesize=(width, height), invariant=1)
    page.setFont("Helvetica", size)
    markers = []
    for c in range(columns):
        # A column's lines need not stand level with the other's.
        x, y = 50 + c * (column + gutter), height - 60 - c * rng.uniform(0, size)
        for p in range(rng.randint(3, 6)):
            for line in range(rng.randint(2, 5)):
                marker = f"C{c}P{p}L{line}"
                markers.append(marker)
                text = marker
                while True:
                    longer = text + " " + rng.choice(words)
                    if page.stringWidth(longer, "Helvetica", size) > column:
                        break
                    text = longer
                page.drawString(x, y, text)
                y -= size * 1.3
            y -= size * 1.3 * (1 if columns == 1 else 0)
    page.showPage()
    page.save()
    return columns, markers


@pytest.mark.parametrize("seed", range(24))
def test_generated_pdf_pages_read_in_reading_order(provider, tmp_path, seed):
    columns, markers = write_pdf_random_page(tmp_path / "page.pdf", seed)
    given = document_given_to_model(provider, tmp_path, "page.pdf")
    at = [given.index(marker) for marker in markers]
    assert at == sorted(at), given
    if columns == 1:
        # One column reads as it looks: each paragraph a block of its own.
        paragraphs = {marker.split("L")[0] for marker in markers}
        assert given.count("## Block ") == len(paragraphs), given


def test_a_one_column_pdf_keeps_its_paragraphs(provider, tmp_path):
    write_pdf_reportlab_one_column(tmp_path / "plain.pdf")
    given = document_given_to_model(provider, tmp_path, "plain.pdf")
    # The heading stands apart from the paragraph below it, whose lines stay together.
    assert "Portable Document Heading\n\n## Block 2" in given, given
    assert "of the parser,\nso that no OCR" in given, given


# --- PDF pages of the layouts a reader meets, against pdftotext ------------------------------

PAGE_WIDTH, PAGE_HEIGHT = 595.28, 841.89
FILLER = "words of a sentence that runs on across the page until it ends".split()


class LayoutPage:
    """A page drawn with reportlab's canvas, each line opening with a marker; `markers` lists
    them in the order a reader reads them, `rows` the lines a table's rows read as. Drawn in
    the order its lines are written, or `across` the page: each height's lines left to right,
    from the top down, as some writers draw columns."""

    def __init__(self, path, across=False):
        from reportlab.pdfgen import canvas

        self.canvas = canvas.Canvas(str(path), pagesize=(PAGE_WIDTH, PAGE_HEIGHT), invariant=1)
        self.markers = []
        self.rows = []
        self.across = across
        self.drawn = []  # (y, x, font, size, how, text)

    def draw(self, x, y, text, font="Helvetica", size=10, how="drawString"):
        self.drawn.append((y, x, font, size, how, text))

    def line(self, marker, x, y, width=None, size=10, font="Helvetica", centred=False):
        """One line from `x` (its middle when `centred`), filled with words up to `width`."""
        self.markers.append(marker)
        text = marker
        for word in FILLER * 4 if width else []:
            if self.canvas.stringWidth(f"{text} {word}", font, size) > width:
                break
            text = f"{text} {word}"
        self.draw(x, y, text, font, size, "drawCentredString" if centred else "drawString")

    def column(self, name, x, y, width, lines, size=10, paragraph=0, first_gap=0):
        """A column of `lines` lines from the baseline `y` down, an empty line after every
        `paragraph` lines (counted from `first_gap`)."""
        for i in range(lines):
            self.line(f"{name}{i:02d}", x, y, width, size)
            y -= size * 1.25
            if paragraph and (i + first_gap) % paragraph == paragraph - 1:
                y -= size * 1.25
        return y

    def save(self):
        if self.across:
            self.drawn.sort(key=lambda drawn: (-round(drawn[0]), drawn[1]))
        for y, x, font, size, how, text in self.drawn:
            self.canvas.setFont(font, size)
            getattr(self.canvas, how)(x, y, text)
        self.canvas.showPage()
        self.canvas.save()
        return self.markers, self.rows


def two_columns(page, top, lines=40, paragraphs=(7, 9)):
    width = (PAGE_WIDTH - 140) / 2
    page.column("LEFT", 60, top, width, lines, paragraph=paragraphs[0])
    page.column("RIGHT", 80 + width, top, width, lines, paragraph=paragraphs[1])


def write_layout_article(path, across=False, paragraphs=(7, 9)):
    """An article's first page: a title and its authors centred, an abstract across the page,
    then two columns."""
    page = LayoutPage(path, across)
    page.line(
        "TITLEWORD of an article on reading order",
        PAGE_WIDTH / 2,
        PAGE_HEIGHT - 70,
        size=18,
        font="Helvetica-Bold",
        centred=True,
    )
    page.line("AUTHORS Ada and Charles", PAGE_WIDTH / 2, PAGE_HEIGHT - 95, centred=True)
    page.line("ABSTRACTHEAD", 60, PAGE_HEIGHT - 125, font="Helvetica-Bold")
    page.column("ABSTRACT", 60, PAGE_HEIGHT - 142, PAGE_WIDTH - 120, 6)
    two_columns(page, PAGE_HEIGHT - 240, 36, paragraphs)
    return page.save()


def write_layout_article_level_paragraphs(path, across=False):
    """The same with both columns' paragraphs ending level with each other."""
    return write_layout_article(path, across, paragraphs=(8, 8))


def write_layout_heading_footer(path, across=False, split_footer=False):
    """A heading, two columns, and a footer: a page number in the middle, or the journal's name
    on the left and the page number on the right."""
    page = LayoutPage(path, across)
    page.line("HEADINGWORD Chapter three", 60, PAGE_HEIGHT - 70, size=16, font="Helvetica-Bold")
    two_columns(page, PAGE_HEIGHT - 110, 40, (0, 0))
    if split_footer:
        page.line("FOOTERWORD Journal of layouts", 60, 40, size=9)
        page.draw(PAGE_WIDTH - 60, 40, "PAGENUMBER 3", size=9, how="drawRightString")
        page.markers.append("PAGENUMBER")
    else:
        page.line("PAGENUMBER 3", PAGE_WIDTH / 2, 40, size=9, centred=True)
    return page.save()


def write_layout_split_footer(path, across=False):
    return write_layout_heading_footer(path, across, split_footer=True)


def write_layout_three_columns(path, across=False):
    page = LayoutPage(path, across)
    width = (PAGE_WIDTH - 120 - 2 * 18) / 3
    for c, name in enumerate(["FIRST", "SECOND", "THIRD"]):
        page.column(
            name, 60 + c * (width + 18), PAGE_HEIGHT - 70, width, 46, size=9, paragraph=6 + c
        )
    return page.save()


def write_layout_block_between(path, across=False):
    """Two columns, a block across the page, two columns again, as around a wide figure's
    caption."""
    page = LayoutPage(path, across)
    width = (PAGE_WIDTH - 140) / 2
    page.column("UPPERLEFT", 60, PAGE_HEIGHT - 70, width, 18)
    page.column("UPPERRIGHT", 80 + width, PAGE_HEIGHT - 70, width, 18)
    page.column("WIDE", 60, PAGE_HEIGHT - 340, PAGE_WIDTH - 120, 3)
    page.column("LOWERLEFT", 60, PAGE_HEIGHT - 420, width, 18)
    page.column("LOWERRIGHT", 80 + width, PAGE_HEIGHT - 420, width, 18)
    return page.save()


def write_layout_drawn_table(path, across=False):
    """A table drawn cell by cell with wide gaps between its columns and a rule under each row
    (row by row, or `across`: each row's cells in turn, which is the same)."""
    page = LayoutPage(path, across)
    page.line("TABLETITLE Prices", 60, PAGE_HEIGHT - 70, size=14, font="Helvetica-Bold")
    y = PAGE_HEIGHT - 110
    for r in range(14):
        cells = ["NAMEHEAD", "Units", "Price"] if r == 0 else [f"ROW{r:02d}", str(r * 3), f"{r}.50"]
        page.markers.append(cells[0])
        page.rows.append(" ".join(cells))
        for x, cell in zip([60, 260, 460], cells):
            page.draw(x, y, cell)
        page.canvas.line(55, y - 4, PAGE_WIDTH - 55, y - 4)
        y -= 20
    page.line("AFTERWORD the table ends here.", 60, y - 20)
    return page.save()


def write_layout_fpdf_heading_columns(path, across=False):
    """fpdf2's own columns: a heading across the page, then three columns it fills in turn."""
    from fpdf import FPDF

    pdf = FPDF()
    pdf.add_page()
    pdf.set_font("helvetica", "B", 16)
    pdf.cell(text="HEADINGWORD of the page")
    pdf.ln(14)
    pdf.set_font("helvetica", size=9)
    markers = ["HEADINGWORD"]
    with pdf.text_columns(ncols=3, text_align="L", gutter=6) as columns:
        for i in range(150):
            markers.append(f"PART{i:03d}")
            columns.write(f"PART{i:03d} goes on a while. ")
            if i % 10 == 9:
                columns.ln()
    pdf.output(str(path))
    return markers, []


def pdftotext(path, *options):
    """The text poppler-utils' pdftotext reads from the file, in its reading order by default."""
    return subprocess.run(
        ["pdftotext", *options, str(path), "-"],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout


def in_reading_order(text, markers):
    """Whether each marker stands once in `text` as a word of its own, all in their order."""
    at = []
    for marker in markers:
        found = [m.start() for m in re.finditer(rf"(?<!\w){re.escape(marker)}(?!\w)", text)]
        if len(found) != 1:
            return False
        at.append(found[0])
    return at == sorted(at)


LAYOUTS = [
    (write_layout_article, True),
    # pdftotext reads across the columns wherever both leave a paragraph's space level.
    (write_layout_article_level_paragraphs, False),
    (write_layout_heading_footer, True),
    # pdftotext reads the footer's left half after the left column.
    (write_layout_split_footer, False),
    (write_layout_three_columns, True),
    (write_layout_block_between, True),
    (write_layout_drawn_table, True),
]


LAYOUT_CASES = [
    pytest.param(write, across, agrees, id=write.__name__[13:] + ("-across" if across else ""))
    for write, agrees in LAYOUTS
    for across in (False, True)
] + [pytest.param(write_layout_fpdf_heading_columns, False, True, id="fpdf_heading_columns")]


@pytest.mark.parametrize("write, across, oracle_agrees", LAYOUT_CASES)
def test_pdf_layouts_read_in_reading_order_as_pdftotext_reads_them(
    provider, tmp_path, write, across, oracle_agrees
):
    markers, rows = write(tmp_path / "page.pdf", across)
    given = document_given_to_model(provider, tmp_path, "page.pdf", max_chars=50_000)
    assert in_reading_order(given, markers), given
    assert in_reading_order(pdftotext(tmp_path / "page.pdf"), markers) == oracle_agrees
    # A table's rows read as rows, as pdftotext lays them out; its reading order reads each cell
    # as a block of its own.
    laid_out = [
        " ".join(line.split()) for line in pdftotext(tmp_path / "page.pdf", "-layout").splitlines()
    ]
    lines = [" ".join(line.split()) for line in given.splitlines()]
    for row in rows:
        assert row in laid_out
        assert row in lines, (row, given)


def write_pdf_scattered_words(path, words, pages=1):
    """Pages of `words` short words each strewn over the page at random: no line, no column,
    and the most work there is in laying a page out."""
    import random

    from reportlab.pdfgen import canvas

    rng = random.Random(7)
    page = canvas.Canvas(str(path), invariant=1, pageCompression=1)
    for _ in range(pages):
        page.setFont("Helvetica", 6)
        for i in range(words):
            page.drawString(rng.uniform(0, 590), rng.uniform(0, 840), f"w{i}")
        page.showPage()
    page.save()


def test_a_page_of_scattered_words_is_read_in_bounded_time(session, tmp_path):
    write_pdf_scattered_words(tmp_path / "scattered.pdf", 26_000)
    start = time.monotonic()
    code, output = parse(session, "scattered.pdf")
    # Read in the order the page draws its words: a fraction of a second, where laying the page
    # out takes minutes.
    assert time.monotonic() - start < 20
    assert code == 0, output
    words = int(output.split("- **Words**: ", 1)[1].split("\n", 1)[0])
    assert 25_000 < words <= 26_001, output[:2000]


def test_a_document_read_past_its_time_out_uses_no_cpu_once_answered(tmp_path):
    # Pages of fewer words than a page is laid out from, each taking the reader a while, more of
    # them than the call's time-out lets it read.
    write_pdf_scattered_words(tmp_path / "slow.pdf", 5000, pages=24)
    script = textwrap.dedent(
        """
        import json, os, sys, time
        from kelvra_code import Agent
        from helpers import processes
        from scripted import start_provider, stop_provider, text_reply, tool_reply
        provider = start_provider(
            [tool_reply("agentic_parse", {"path": "slow.pdf"}), text_reply("done")]
        )
        session = Agent.create(provider.config()).session(
            sys.argv[1], permissive=True, tool_timeout_ms=500
        )
        start = time.monotonic()
        session.send("Read slow.pdf")
        answered = time.monotonic() - start
        # Every thread of this process: the call's own work would run on one of the engine's.
        used = time.process_time()
        time.sleep(1.5)
        after = time.process_time() - used
        readers = [
            reader
            for supervisor in processes(b"kelvra_code_supervise", parent=os.getpid())
            for reader in processes(b"kelvra_code_pdftext", parent=supervisor)
        ]
        result = json.dumps(provider.requests()[-1]["json"]["messages"])
        stop_provider(provider)
        print(json.dumps({"answered": answered, "after": after, "readers": readers,
                          "timed_out": "timed out after 500ms" in result}))
        """
    )
    figures = json.loads(run_host_script(script, tmp_path, 120).splitlines()[-1])
    assert figures["timed_out"], figures
    assert figures["answered"] < 30, figures
    # Once the call has answered, the reading is over: no CPU spent, no reader left running.
    assert figures["after"] < 0.3, figures
    assert figures["readers"] == [], figures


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
