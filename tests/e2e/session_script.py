"""What every session script shares with the runner: its configuration comes
in as JSON on the command line, its result goes out as JSON on standard
output, and the exit status says whether it ran all its steps."""
import json
import sys


def record_failure(result, error):
    """Marks the result failed, with the error that stopped the session."""
    result["ok"] = False
    result["error"] = "%s: %s" % (type(error).__name__, error)


def run_script(session):
    """Runs session on the command line's configuration and reports."""
    result = session(json.loads(sys.argv[1]))
    print(json.dumps(result))
    return 0 if result.get("ok") else 1
