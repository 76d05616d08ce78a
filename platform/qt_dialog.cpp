// Qt dialog: coming.
