"""The test texts every session sends, and the word the analyser masks.

Each session tags its texts with its own label (plain, zlib, ...) so that the
analyser's records of one session can be told from those of another.
"""

MASK_WORD = "marzipan"
DOMAIN = "e2e.test"
MUC_DOMAIN = "conference.e2e.test"


def masked(text):
    return text.replace(MASK_WORD, "*" * len(MASK_WORD))


def big_body(label):
    """A message body of about 20 KB, with the masked word near its end."""
    words = ["lorem%04d-%s" % (i, label) for i in range(1700)]
    text = " ".join(words)
    text = text[:20000 - 40]
    return text + " ... and then the " + MASK_WORD + " arrived. END-" + label


def plan(label):
    """Everything a session of this label sends and expects to see."""
    return {
        "label": label,
        "body": "Meet me at the fountain at noon and bring the %s (%s)" % (MASK_WORD, label),
        "subject": "Picnic plans %s" % label,
        "status": "Reading by the river %s" % label,
        "direct_body": "A direct note about %s pastries (%s)" % (MASK_WORD, label),
        "roster_name_for_b": "Bob Riverside %s" % label,
        "roster_name_for_a": "Alice Fountain %s" % label,
        "vcard_fn": "Alice Fountain Card %s" % label,
        "vcard_nick": "ally-%s" % label,
        "vcard_desc": "Collects fountain pens %s" % label,
        "room": "picnic-%s@%s" % (label, MUC_DOMAIN),
        "invite_reason": "Join us to plan the picnic %s" % label,
        "version_name": "E2E Client %s" % label,
        "version_version": "9.8.7-%s" % label,
        "version_os": "TestOS %s" % label,
        "big_body": big_body(label),
    }
