"""Errors of the Rufus browser capture and the Rufus answer fetching."""


class AmazonRufusError(Exception):
    """Base class of the Rufus errors; made with one message text."""


class ChromeCdpUnavailableError(AmazonRufusError):
    """No usable debuggable browser: Playwright missing, endpoint down, launch or profile failure."""


class SeedRequestNotCapturedError(AmazonRufusError):
    """No Rufus streaming request was seen before the capture ended."""


class HeadlessRufusRequestError(AmazonRufusError):
    """A replayed Rufus request was refused or failed (deliberately not an httpx.HTTPError)."""
