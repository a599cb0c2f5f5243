"""Independent model of the ledger state, written from the written rules with
hashlib only. Used by tools/oracle/state_oracle.py to produce golden vectors."""
