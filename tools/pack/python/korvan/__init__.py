"""Korvan compiler stand-in: Python side of korvan-pack."""
