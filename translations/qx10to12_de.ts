<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>ABOUTDIALOG</name>
    <message>
        <source>Quorvantelix 1.0 to 1.2 converter</source>
        <translation>Quorvantelix-Umwandler von 1.0 nach 1.2</translation>
    </message>
    <message>
        <source>By the qx10to12 team</source>
        <translation>Vom qx10to12-Team</translation>
    </message>
    <message>
        <source>for Quorvantelix users</source>
        <translation>für Quorvantelix-Nutzer</translation>
    </message>
    <message>
        <source>MIT licence, no warranty</source>
        <translation>MIT-Lizenz, keine Gewährleistung</translation>
    </message>
    <message>
        <source>Programming started at September 15th 1996</source>
        <translation>Programmierung begonnen am 15. September 1996</translation>
    </message>
    <message>
        <source>&amp;OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
</context>
<context>
    <name>BAKEXISTSDIALOG</name>
    <message>
        <source>The backup file already exists</source>
        <translation>Die Sicherungsdatei ist schon vorhanden</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>&amp;Löschen</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>Old backup in the way</source>
        <translation>Alte Sicherung im Weg</translation>
    </message>
</context>
<context>
    <name>BAKEXISTSMANYDIALOG</name>
    <message>
        <source>The backup file already exists</source>
        <translation>Die Sicherungsdatei ist schon vorhanden</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>&amp;Löschen</translation>
    </message>
    <message>
        <source>Delete &amp;all</source>
        <translation>All&amp;e löschen</translation>
    </message>
    <message>
        <source>&amp;Skip</source>
        <translation>Ü&amp;berspringen</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>Old backup in the way</source>
        <translation>Alte Sicherung im Weg</translation>
    </message>
</context>
<context>
    <name>CLOSEDIALOG</name>
    <message>
        <source>The work has just ended.</source>
        <translation>Die Arbeit ist eben zu Ende gegangen.</translation>
    </message>
    <message>
        <source>Close the converter?</source>
        <translation>Den Umwandler schließen?</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>&amp;Schließen</translation>
    </message>
    <message>
        <source>&amp;Keep open</source>
        <translation>&amp;Offen lassen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>CONVERTINGDIALOG</name>
    <message>
        <source>Please wait while converting file</source>
        <translation>Bitte warten, die Datei wird umgewandelt</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
</context>
<context>
    <name>CONVERTINGMANYDIALOG</name>
    <message>
        <source>Please wait while converting files</source>
        <translation>Bitte warten, die Dateien werden umgewandelt</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
</context>
<context>
    <name>MAINDIALOG</name>
    <message>
        <source>Select &amp;directory</source>
        <translation>&amp;Ordner wählen</translation>
    </message>
    <message>
        <source>Select &amp;file</source>
        <translation>&amp;Datei wählen</translation>
    </message>
    <message>
        <source>&amp;Convert</source>
        <translation>&amp;Umwandeln</translation>
    </message>
    <message>
        <source>Ca&amp;ncel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>Ü&amp;ber</translation>
    </message>
    <message>
        <source>&amp;Undo</source>
        <translation>&amp;Rückgängig</translation>
    </message>
    <message>
        <source>Quorvantelix 1.0 to 1.2 converter</source>
        <translation>Quorvantelix-Umwandler von 1.0 nach 1.2</translation>
    </message>
    <message>
        <source>Con&amp;verted</source>
        <translation>1.&amp;2-Kataloge</translation>
    </message>
</context>
<context>
    <name>NOFILESELECTEDDIALOG</name>
    <message>
        <source>No file selected to convert</source>
        <translation>Keine Datei zum Umwandeln ausgewählt</translation>
    </message>
    <message>
        <source>&amp;OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>No file selected</source>
        <translation>Keine Datei ausgewählt</translation>
    </message>
</context>
<context>
    <name>RESTOREANYWAYDIALOG</name>
    <message>
        <source>&amp;Restore anyway</source>
        <translation>&amp;Trotzdem wiederherstellen</translation>
    </message>
    <message>
        <source>&amp;Keep it</source>
        <translation>&amp;Behalten</translation>
    </message>
    <message>
        <source>Changed since its conversion</source>
        <translation>Seit der Umwandlung geändert</translation>
    </message>
</context>
<context>
    <name>RESTORINGDIALOG</name>
    <message>
        <source>Please wait while restoring file</source>
        <translation>Bitte warten, die Datei wird wiederhergestellt</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
</context>
<context>
    <name>RESTORINGMANYDIALOG</name>
    <message>
        <source>Please wait while restoring files</source>
        <translation>Bitte warten, die Dateien werden wiederhergestellt</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
</context>
<context>
    <name>SALVAGEDIALOG</name>
    <message>
        <source>The catalog is damaged:</source>
        <translation>Der Katalog ist beschädigt:</translation>
    </message>
    <message>
        <source>Convert what can still be read?</source>
        <translation>Umwandeln, was sich noch lesen lässt?</translation>
    </message>
    <message>
        <source>&amp;Salvage</source>
        <translation>&amp;Retten</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>Damaged catalog</source>
        <translation>Beschädigter Katalog</translation>
    </message>
</context>
<context>
    <name>STOPDIALOG</name>
    <message>
        <source>A catalog is being converted.</source>
        <translation>Ein Katalog wird gerade umgewandelt.</translation>
    </message>
    <message>
        <source>Stop the conversion and close?</source>
        <translation>Die Umwandlung anhalten und schließen?</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Anhalten</translation>
    </message>
    <message>
        <source>&amp;Go on</source>
        <translation>&amp;Weiter</translation>
    </message>
    <message>
        <source>Conversion running</source>
        <translation>Umwandlung läuft</translation>
    </message>
</context>
<context>
    <name>STOPRESTORINGDIALOG</name>
    <message>
        <source>Catalogs are being restored.</source>
        <translation>Kataloge werden gerade wiederhergestellt.</translation>
    </message>
    <message>
        <source>Stop after this one and close?</source>
        <translation>Nach diesem anhalten und schließen?</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Anhalten</translation>
    </message>
    <message>
        <source>&amp;Go on</source>
        <translation>&amp;Weiter</translation>
    </message>
    <message>
        <source>Restore running</source>
        <translation>Wiederherstellung läuft</translation>
    </message>
</context>
<context>
    <name>owl</name>
    <message>
        <source>Cannot create the window: not enough memory</source>
        <translation>Das Fenster kann nicht erstellt werden: nicht genug Speicher</translation>
    </message>
    <message>
        <source>Cannot create the dialog &quot;%1&quot;</source>
        <translation>Der Dialog »%1« kann nicht erstellt werden</translation>
    </message>
    <message>
        <source>Cannot create the window</source>
        <translation>Das Fenster kann nicht erstellt werden</translation>
    </message>
    <message>
        <source>Status line</source>
        <translation>Statuszeile</translation>
    </message>
    <message>
        <source>Size grip</source>
        <translation>Größenänderungsgriff</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Alle Dateien (*)</translation>
    </message>
</context>
</TS>
