"""The load benchmark's parts; bench/compare.py is its entry."""
