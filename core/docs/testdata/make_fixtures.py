#!/usr/bin/env python3
"""Writes the document fixtures of the parser tests with real producers.

Needs (PyPI): python-docx, openpyxl, python-pptx, odfpy, reportlab, ebooklib. The e-mail comes from
Python's own `email` package; the RTF and HTML files are written to their formats by hand here.
Run from anywhere: the files land beside this script. The fixtures are committed, so the tests
never need these packages.
"""

import email.policy
import os
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name):
    return os.path.join(HERE, name)


def docx():
    import docx

    document = docx.Document()
    document.add_heading("Quarterly Report", level=1)
    document.add_paragraph("Revenue grew by ten percent this quarter.")
    run_para = document.add_paragraph()
    run_para.add_run("alpha ")
    run_para.add_run("beta")
    document.add_paragraph("A plain closing sentence, written as a paragraph.")
    section = document.sections[0]
    section.header.paragraphs[0].text = "Header text"
    section.footer.paragraphs[0].text = "Footer text"
    document.core_properties.title = "Report"
    document.save(out("report.docx"))


def xlsx():
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Sales"
    sheet.append(["Region", "Units", "Note"])
    sheet.append(["North", 12, None])
    sheet["C2"] = None
    sheet.append(["South", None, "late"])
    other = book.create_sheet("Empty")
    del other
    book.save(out("book.xlsx"))


def pptx():
    from pptx import Presentation

    deck = Presentation()
    for title, body in [
        ("Welcome", "First slide body text. It is a sentence."),
        ("Roadmap", "Second slide body text. Another sentence."),
    ]:
        slide = deck.slides.add_slide(deck.slide_layouts[1])
        slide.shapes.title.text = title
        slide.placeholders[1].text = body
    deck.save(out("deck.pptx"))


def odt():
    from odf.opendocument import OpenDocumentText
    from odf.text import H, P

    document = OpenDocumentText()
    document.text.addElement(H(outlinelevel=1, text="Minutes"))
    document.text.addElement(P(text="The meeting opened at nine."))
    document.text.addElement(P(text="It closed at ten."))
    document.save(out("notes.odt"))


def ods():
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P

    document = OpenDocumentSpreadsheet()
    table = Table(name="Sheet1")
    for values in [["Name", "Score"], ["Ada", "9"]]:
        row = TableRow()
        for value in values:
            cell = TableCell()
            cell.addElement(P(text=value))
            row.addElement(cell)
        table.addElement(row)
    document.spreadsheet.addElement(table)
    document.save(out("scores.ods"))


def pdf():
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas

    c = canvas.Canvas(out("text.pdf"), pagesize=A4, invariant=1)
    c.setFont("Helvetica", 12)
    lines = [
        "Portable Document Heading",
        "",
        "This page holds enough ordinary words to pass the quality test of the parser,",
        "so that no OCR provider is ever asked to read it again from the image.",
    ]
    y = 780
    for line in lines:
        c.drawString(72, y, line)
        y -= 18
    c.showPage()
    c.drawString(72, 780, "Second page text.")
    c.showPage()
    c.save()
    blank = canvas.Canvas(out("scanned.pdf"), pagesize=A4, invariant=1)
    blank.rect(72, 600, 300, 150, fill=1)
    blank.showPage()
    blank.save()


def epub():
    from ebooklib import epub

    book = epub.EpubBook()
    book.set_identifier("kelvra-fixture")
    book.set_title("Fixture Book")
    book.set_language("en")
    chapters = []
    for number, (title, text) in enumerate(
        [("Opening", "It was a quiet morning."), ("Ending", "And then it was evening.")], 1
    ):
        chapter = epub.EpubHtml(title=title, file_name=f"ch{number}.xhtml", lang="en")
        chapter.content = f"<h1>{title}</h1><p>{text}</p>"
        book.add_item(chapter)
        chapters.append(chapter)
    book.toc = chapters
    book.add_item(epub.EpubNcx())
    book.add_item(epub.EpubNav())
    book.spine = ["nav"] + chapters
    epub.write_epub(out("book.epub"), book)


def eml():
    message = EmailMessage(policy=email.policy.SMTP)
    message["Subject"] = "Status update"
    message["From"] = "ada@example.test"
    message["To"] = "bob@example.test"
    message["Date"] = "Tue, 15 Dec 2026 09:00:00 +0000"
    message.set_content("Plain part: snake_case stays, a=b holds.\n", cte="quoted-printable")
    message.add_alternative("<html><body><p>HTML part</p></body></html>\n", subtype="html")
    with open(out("message.eml"), "wb") as f:
        f.write(message.as_bytes())


def rtf():
    text = (
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\n"
        "\\f0\\fs24 Hello\\par\n"
        "World caf\\'e9 \\{braces\\} and a back\\\\slash\\par\n"
        "}\n"
    )
    with open(out("letter.rtf"), "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    for make in (docx, xlsx, pptx, odt, ods, pdf, epub, eml, rtf):
        make()
