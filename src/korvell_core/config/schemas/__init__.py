"""Pydantic models of the configuration file."""
