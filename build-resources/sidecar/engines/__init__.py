"""Database engines other than PostgreSQL, one module each."""
