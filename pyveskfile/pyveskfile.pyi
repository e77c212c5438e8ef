# Type information for the pyveskfile extension module.

from typing import ClassVar, Final, final

__all__ = [
    "SpecialTreatment",
    "Compressors",
    "Encoders",
    "EncryptParams",
    "encrypt",
    "DecryptParams",
    "decrypt",
]

@final
class SpecialTreatment:
    """The special-treatment code recorded in the header; DEFAULT lets the compressor decide."""

    DEFAULT: Final[SpecialTreatment]
    NORMAL: Final[SpecialTreatment]
    USING_NOT_ENABLED_CERT: Final[SpecialTreatment]
    NOT_CRYPT_BROADCAST: Final[SpecialTreatment]
    NOT_CRYPT: Final[SpecialTreatment]
    NOT_COMPRESS: Final[SpecialTreatment]
    NOT_COMPRESS_AND_NOT_CRYPT: Final[SpecialTreatment]
    COMPRESS: Final[SpecialTreatment]
    COMPRESS_WITHOUT_CRYPT: Final[SpecialTreatment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Compressors:
    """The compressor applied after encoding."""

    PLAIN: Final[Compressors]
    GZIP: Final[Compressors]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Encoders:
    """The encoder applied to the input first."""

    PLAIN: Final[Encoders]
    UTF16BE: Final[Encoders]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class EncryptParams:
    """Options of encrypt; every attribute can be set, none deleted."""

    def __new__(cls) -> EncryptParams: ...
    @property
    def crypt(self) -> bool: ...
    @crypt.setter
    def crypt(self, value: bool) -> None: ...
    @property
    def compressor(self) -> Compressors: ...
    @compressor.setter
    def compressor(self, value: Compressors) -> None: ...
    @property
    def encoder(self) -> Encoders: ...
    @encoder.setter
    def encoder(self, value: Encoders) -> None: ...
    @property
    def verify_certs(self) -> bool: ...
    @verify_certs.setter
    def verify_certs(self, value: bool) -> None: ...
    @property
    def special_treatment(self) -> SpecialTreatment: ...
    @special_treatment.setter
    def special_treatment(self, value: SpecialTreatment) -> None: ...

@final
class DecryptParams:
    """Options of decrypt; every attribute can be set, none deleted."""

    def __new__(cls) -> DecryptParams: ...
    @property
    def decompress(self) -> bool: ...
    @decompress.setter
    def decompress(self, value: bool) -> None: ...
    @property
    def decode(self) -> bool: ...
    @decode.setter
    def decode(self, value: bool) -> None: ...
    @property
    def verify_header(self) -> bool: ...
    @verify_header.setter
    def verify_header(self, value: bool) -> None: ...
    @property
    def verify_certs(self) -> bool: ...
    @verify_certs.setter
    def verify_certs(self, value: bool) -> None: ...
    @property
    def verify_sign(self) -> bool: ...
    @verify_sign.setter
    def verify_sign(self, value: bool) -> None: ...

def encrypt(
    src_cert: bytes, src_key: bytes, dst_cert: bytes, params: EncryptParams, file: bytes
) -> bytes:
    """The protected file: the 588-byte security header followed by the payload.

    Raises ValueError with the message of the step that failed.
    """

def decrypt(
    src_cert: bytes, dst_cert: bytes, dst_key: bytes, params: DecryptParams, file: bytes
) -> bytes:
    """The restored file.

    Raises ValueError with the message of the step that failed.
    """
