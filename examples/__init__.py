"""Runnable examples; the tests import the local model starter from here."""
