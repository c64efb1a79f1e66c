"""python -m twx_api.tavric_cli: the same tool as the tavric-cli script."""
import sys

from twx_api.tavric_cli import main

# The usage lines name the command the operator typed, not this file.
sys.argv[0] = "python -m twx_api.tavric_cli"
sys.exit(main())
