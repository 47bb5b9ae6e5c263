# Embedding of the web UI files into the executable (filled by the web server).
