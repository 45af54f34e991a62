"""Errors of the Google Trends export."""


class GoogleTrendsConfigError(Exception):
    """The export cannot run as installed (a missing dependency); made with one message text."""
