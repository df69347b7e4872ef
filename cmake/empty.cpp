// Lets a component library exist before its first source file.
