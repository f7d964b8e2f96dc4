# fish completion for qxtool: its commands, their options, and catalogs (a
# .QX extension in any case) and folders.

set -l commands convert info dump verify restore

function __qxtool_catalogs --description 'catalogs (*.QX in any case) and folders for the word being completed'
    set -l token (commandline -ct)
    set -l dir (string match -r '.*/' -- $token)
    for f in "$dir"*
        if test -d $f
            echo $f/
        else if string match -qir '\.qx$' -- $f
            echo $f
        end
    end
end

complete -c qxtool -f
complete -c qxtool -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'print the help and exit'
complete -c qxtool -n "not __fish_seen_subcommand_from $commands" -l version -d 'print the version and exit'
complete -c qxtool -n "not __fish_seen_subcommand_from $commands" -a convert -d 'convert each 1.0 catalog in place, keeping the old file as NAME.BAK'
complete -c qxtool -n "not __fish_seen_subcommand_from $commands" -a info -d 'say what each file is and whether a 1.0 catalog would convert'
complete -c qxtool -n "not __fish_seen_subcommand_from $commands" -a dump -d 'print the tree of a catalog, a node a line'
complete -c qxtool -n "not __fish_seen_subcommand_from $commands" -a verify -d 'check the structure of catalogs, or a conversion against its backup'
complete -c qxtool -n "not __fish_seen_subcommand_from $commands" -a restore -d 'undo a conversion: NAME.BAK becomes NAME.QX again'

# Every command: its help, and catalogs and folders.
complete -c qxtool -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'print the help of the command and exit'
complete -c qxtool -n "__fish_seen_subcommand_from $commands" -a '(__qxtool_catalogs)'

# -r and -o exclude each other.
set -l noneof '__fish_seen_subcommand_from convert; and not __fish_seen_argument -s r -l recursive -s o -l output'
complete -c qxtool -n $noneof -s r -l recursive -d 'convert every 1.0 catalog below each folder named'
complete -c qxtool -n '__fish_seen_subcommand_from convert' -s n -l dry-run -d 'say what would be done and change nothing'
complete -c qxtool -n '__fish_seen_subcommand_from convert' -s j -l jobs -x -a '1 2 4 8' -d 'convert N files at once'
complete -c qxtool -n '__fish_seen_subcommand_from convert' -l json -d 'the results and the summary as one JSON object'
complete -c qxtool -n '__fish_seen_subcommand_from convert' -s v -l verbose -d 'say which files were converted'
complete -c qxtool -n '__fish_seen_subcommand_from convert' -l replace-backup -d 'delete an existing NAME.BAK instead of skipping the file'
complete -c qxtool -n $noneof -s o -l output -r -F -d 'write the 1.2 catalog to this new file'
complete -c qxtool -n '__fish_seen_subcommand_from convert; and __fish_prev_arg_in -o --output' -F
complete -c qxtool -n '__fish_seen_subcommand_from convert' -l salvage -d 'convert a damaged catalog as far as its links lead'
complete -c qxtool -n '__fish_seen_subcommand_from convert' -l log -r -F -d 'keep a record of the run in this new file'
complete -c qxtool -n '__fish_seen_subcommand_from convert verify restore' -l progress -x -a json -d 'the progress as JSON lines on stderr'

complete -c qxtool -n '__fish_seen_subcommand_from info' -s r -l recursive -d 'every *.QX file below each folder named'
complete -c qxtool -n '__fish_seen_subcommand_from info' -l json -d 'one JSON array, an object for each file'
complete -c qxtool -n '__fish_seen_subcommand_from info' -l no-checksum -d "leave out each file's SHA-256"

complete -c qxtool -n '__fish_seen_subcommand_from dump' -l json -d 'JSON Lines: an object for each node'

complete -c qxtool -n '__fish_seen_subcommand_from verify' -s r -l recursive -d 'every *.QX file below each folder named'
complete -c qxtool -n '__fish_seen_subcommand_from verify' -l against-backup -d 'compare each file with the conversion of its NAME.BAK'
complete -c qxtool -n '__fish_seen_subcommand_from verify' -s j -l jobs -x -a '1 2 4 8' -d 'check N files at once'
complete -c qxtool -n '__fish_seen_subcommand_from verify' -l log -r -F -d 'check what the run recorded in this file left'

complete -c qxtool -n '__fish_seen_subcommand_from restore' -s r -l recursive -d 'every *.QX file below each folder named that has its NAME.BAK'
complete -c qxtool -n '__fish_seen_subcommand_from restore' -l force -d 'restore even when NAME.QX was changed after the conversion'
complete -c qxtool -n '__fish_seen_subcommand_from restore' -s v -l verbose -d 'say which files were restored'
complete -c qxtool -n '__fish_seen_subcommand_from restore' -s n -l dry-run -d 'say whether each file would be restored and change nothing'
complete -c qxtool -n '__fish_seen_subcommand_from restore' -s j -l jobs -x -a '1 2 4 8' -d 'restore N files at once'
complete -c qxtool -n '__fish_seen_subcommand_from restore' -l log -r -F -d 'undo the conversions of the run recorded in this file'
