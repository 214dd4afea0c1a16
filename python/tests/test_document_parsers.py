"""DocumentParserRegistry: building engine registries from the parser settings, and their use by
sessions through SessionOptions."""

import inspect

import pytest

import kelvra_code as k


def test_signature_docstring_and_representation():
    assert str(inspect.signature(k.DocumentParserRegistry)) == (
        "(default_parser_config=None, empty=False)"
    )
    assert k.DocumentParserRegistry.__doc__.startswith(
        "Document parser registry for document-aware tools.\n\n"
    )
    assert str(inspect.signature(k.DocumentParserRegistry.empty)) == "()"
    for registry in [
        k.DocumentParserRegistry(),
        k.DocumentParserRegistry.empty(),
        k.DocumentParserRegistry(k.DefaultParserConfig(), empty=True),
        k.DocumentParserRegistry(default_parser_config=k.DefaultParserConfig()),
    ]:
        assert repr(registry) == "DocumentParserRegistry(...)"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: k.DocumentParserRegistry(k.DefaultParserOcrConfig()), TypeError),
        (lambda: k.DocumentParserRegistry("config"), TypeError),
        (lambda: k.DocumentParserRegistry(empty=1), TypeError),
        (lambda: k.DocumentParserRegistry(None, False, 3), TypeError),
    ],
)
def test_conversions_refuse_other_types(call, error):
    with pytest.raises(error):
        call()


def test_settings_are_copied_and_representations_follow():
    config = k.DefaultParserConfig()
    assert repr(config) == "DefaultParserConfig(enabled=true, max_file_size_mb=50, ocr=None)"
    ocr = k.DefaultParserOcrConfig()
    assert repr(ocr) == "DefaultParserOcrConfig(enabled=false, model=None, max_images=8, dpi=144)"
    ocr.model = "gpt-4o"
    assert repr(ocr) == (
        'DefaultParserOcrConfig(enabled=false, model=Some("gpt-4o"), max_images=8, dpi=144)'
    )
    config.ocr = ocr
    assert repr(config).endswith("ocr=Some(...))")
    config.ocr.dpi = 300  # a copy: the config keeps its own
    assert config.ocr.dpi == 144
    registry = k.DocumentParserRegistry(config)
    config.enabled = False  # the registry already built is not changed
    config.ocr = None
    assert repr(config).endswith("ocr=None)")
    assert repr(registry) == "DocumentParserRegistry(...)"
    with pytest.raises(OverflowError):
        ocr.dpi = 4294967296
    with pytest.raises(OverflowError):
        config.max_file_size_mb = -1
    with pytest.raises(TypeError):
        ocr.model = 5


def test_session_options_take_the_registry(tmp_path):
    options = k.SessionOptions()
    registry = k.DocumentParserRegistry(k.DefaultParserConfig())
    options.document_parser_registry = registry
    assert options.document_parser_registry is registry
    assert "document_parser_registry=Some(...)" in repr(options)
