"""The stand-in sidecar: answers the program's frames on its standard streams."""
